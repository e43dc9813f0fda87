# The whole stand-in (web API, relays on TCP and websocket, the service side
# of the tunnel, control socket) and its command line. Included from
# tools/CMakeLists.txt when present.
add_library(qv_standin_lab STATIC
  ${CMAKE_CURRENT_LIST_DIR}/tunnel_service.cpp ${CMAKE_CURRENT_LIST_DIR}/link_impairment.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lab.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bgp_speaker.cpp ${CMAKE_CURRENT_LIST_DIR}/session_push.cpp
  ${CMAKE_CURRENT_LIST_DIR}/proxy_tcp_client.cpp)
target_include_directories(qv_standin_lab PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(qv_standin_lab PUBLIC qv_standin qv_tunnel qv_sctp qv_mux qv_bgp qv_control qv_net qv_core)

add_executable(quorvane-standin-lab ${CMAKE_CURRENT_LIST_DIR}/lab_main.cpp)
# Libraries that read the build settings come before the settings library.
target_link_libraries(quorvane-standin-lab PRIVATE qv_standin_lab qv_standin qv_tunnel qv_service qv_control qv_net qv_core
  qv_settings_lab)
