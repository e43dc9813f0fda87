# Tests of the SCTP engine: timers, queues, streams, the association in the
# deterministic simulator, and interoperability with usrsctp.
add_executable(sctp_engine_tests
  ${CMAKE_CURRENT_LIST_DIR}/timer_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sim_network.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sim_network_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sim_pair.cpp
  ${CMAKE_CURRENT_LIST_DIR}/association_sim_test.cpp)
target_link_libraries(sctp_engine_tests PRIVATE qv_sctp qv_settings_lab OpenSSL::Crypto GTest::gtest_main)
gtest_discover_tests(sctp_engine_tests TEST_PREFIX "sctp." DISCOVERY_TIMEOUT 60)
