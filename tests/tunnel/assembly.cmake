# Tunnel assembly: component tests (prefix tunnel.) and the real lab agent
# against the whole stand-in in a network namespace (prefix control.).
# Included from tests/tunnel/CMakeLists.txt when present.
if(TARGET qv_standin_lab)
  add_executable(tunnel_assembly_tests ${CMAKE_CURRENT_LIST_DIR}/connect_session_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/impairment_test.cpp)
  target_link_libraries(tunnel_assembly_tests PRIVATE qv_standin_lab qv_standin qv_tunnel qv_service qv_control qv_net qv_core
    qv_settings_lab GTest::gtest_main)
  gtest_discover_tests(tunnel_assembly_tests TEST_PREFIX "tunnel." DISCOVERY_TIMEOUT 60)

  add_executable(lab_e2e_tests ${CMAKE_CURRENT_LIST_DIR}/lab_e2e_test.cpp)
  target_link_libraries(lab_e2e_tests PRIVATE qv_standin_lab qv_testsupport qv_standin qv_tunnel qv_service qv_control
    qv_net qv_core qv_settings_lab GTest::gtest_main)
  target_compile_definitions(lab_e2e_tests PRIVATE QV_AGENT_LAB_PATH="$<TARGET_FILE:quorvane-client-agent-lab>")
  add_dependencies(lab_e2e_tests quorvane-client-agent-lab)
  gtest_discover_tests(lab_e2e_tests TEST_PREFIX "control." DISCOVERY_TIMEOUT 60)
endif()

# The tunnel under chaos (frames lost, doubled and reordered, connections
# cut and stalled): the lab agent program against the whole stand-in, and a
# relayed BIRD 2 session through the same (skipped without root, namespaces
# or bird). QV_CHAOS_BYTES sets the bytes each way.
if(TARGET qv_standin_lab AND TARGET qv_testsupport)
  add_executable(chaos_lab_tests ${CMAKE_CURRENT_LIST_DIR}/chaos_lab_test.cpp)
  target_link_libraries(chaos_lab_tests PRIVATE qv_standin_lab qv_testsupport qv_standin qv_tunnel qv_service
    qv_control qv_bgp qv_net qv_core qv_settings_lab OpenSSL::Crypto GTest::gtest_main)
  target_compile_definitions(chaos_lab_tests PRIVATE QV_AGENT_LAB_PATH="$<TARGET_FILE:quorvane-client-agent-lab>")
  add_dependencies(chaos_lab_tests quorvane-client-agent-lab)
  gtest_discover_tests(chaos_lab_tests TEST_PREFIX "tunnel." DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 900)
endif()
