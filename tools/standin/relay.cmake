# The stand-in relay (included from tools/CMakeLists.txt when present).
add_library(qv_standin_relay STATIC ${CMAKE_CURRENT_LIST_DIR}/relay.cpp)
target_include_directories(qv_standin_relay PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(qv_standin_relay PUBLIC qv_standin qv_tunnel qv_net qv_core)
