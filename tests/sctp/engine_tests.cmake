# Tests of the SCTP engine: timers, queues, streams, the association in the
# deterministic simulator, and interoperability with usrsctp.
add_executable(sctp_engine_tests
  ${CMAKE_CURRENT_LIST_DIR}/types_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/timer_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/batch_buffer_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/queues_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/data_tracker_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/heartbeat_handler_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/congestion_control_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/retransmission_queue_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stream_reset_handler_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sim_network.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sim_network_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sim_pair.cpp
  ${CMAKE_CURRENT_LIST_DIR}/association_sim_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/association_threaded_test.cpp)
target_link_libraries(sctp_engine_tests PRIVATE qv_sctp qv_settings_lab OpenSSL::Crypto GTest::gtest_main)
gtest_discover_tests(sctp_engine_tests TEST_PREFIX "sctp." DISCOVERY_TIMEOUT 60)

# Interoperability with usrsctp (Debian's libusrsctp-dev); the tests skip
# themselves when the library is missing.
find_path(USRSCTP_INCLUDE_DIR usrsctp.h)
find_library(USRSCTP_LIBRARY usrsctp)
add_executable(sctp_usrsctp_tests
  ${CMAKE_CURRENT_LIST_DIR}/sim_network.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sim_pair.cpp
  ${CMAKE_CURRENT_LIST_DIR}/usrsctp_interop_test.cpp)
target_link_libraries(sctp_usrsctp_tests PRIVATE qv_sctp qv_settings_lab OpenSSL::Crypto GTest::gtest_main)
if(USRSCTP_INCLUDE_DIR AND USRSCTP_LIBRARY)
  target_include_directories(sctp_usrsctp_tests PRIVATE ${USRSCTP_INCLUDE_DIR})
  target_link_libraries(sctp_usrsctp_tests PRIVATE ${USRSCTP_LIBRARY})
  target_compile_definitions(sctp_usrsctp_tests PRIVATE QV_HAVE_USRSCTP=1)
else()
  target_compile_definitions(sctp_usrsctp_tests PRIVATE QV_HAVE_USRSCTP=0)
endif()
gtest_discover_tests(sctp_usrsctp_tests TEST_PREFIX "sctp." DISCOVERY_TIMEOUT 60)
