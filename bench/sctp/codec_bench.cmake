add_executable(bench_sctp_codec ${CMAKE_CURRENT_LIST_DIR}/bench_sctp_codec.cpp)
target_link_libraries(bench_sctp_codec PRIVATE qv_sctp benchmark::benchmark)
