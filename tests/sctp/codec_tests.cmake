# Tests of the SCTP wire codec, including the tshark cross-check.
add_executable(sctp_codec_tests
  ${CMAKE_CURRENT_LIST_DIR}/codec_util_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/codec_packet_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/codec_chunk_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/codec_param_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/codec_sample_packets.cpp
  ${CMAKE_CURRENT_LIST_DIR}/codec_tshark_test.cpp)
target_link_libraries(sctp_codec_tests PRIVATE qv_sctp GTest::gtest_main)
gtest_discover_tests(sctp_codec_tests TEST_PREFIX "sctp." DISCOVERY_TIMEOUT 60)
