# bench_tunnel_e2e: the lab agent and the whole stand-in in a network namespace.
if(TARGET qv_standin_lab)
  add_executable(bench_tunnel_e2e ${CMAKE_CURRENT_LIST_DIR}/bench_tunnel_e2e.cpp)
  target_link_libraries(bench_tunnel_e2e PRIVATE qv_standin_lab qv_standin qv_tunnel qv_service qv_control qv_net qv_core
    qv_settings_lab qv_bench_common benchmark::benchmark)
  target_compile_definitions(bench_tunnel_e2e PRIVATE QV_AGENT_LAB_PATH="$<TARGET_FILE:quorvane-client-agent-lab>")
  add_dependencies(bench_tunnel_e2e quorvane-client-agent-lab)
endif()
