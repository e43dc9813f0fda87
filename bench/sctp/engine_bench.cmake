# Goodput of the association over the simulated link, ours and usrsctp's.
find_path(USRSCTP_INCLUDE_DIR usrsctp.h)
find_library(USRSCTP_LIBRARY usrsctp)
add_executable(bench_sctp_association
  ${CMAKE_CURRENT_LIST_DIR}/bench_sctp_association.cpp
  ${PROJECT_SOURCE_DIR}/tests/sctp/sim_network.cpp
  ${PROJECT_SOURCE_DIR}/tests/sctp/sim_pair.cpp)
target_include_directories(bench_sctp_association PRIVATE ${PROJECT_SOURCE_DIR}/tests/sctp)
target_link_libraries(bench_sctp_association PRIVATE qv_sctp OpenSSL::Crypto qv_bench_common benchmark::benchmark)
if(USRSCTP_INCLUDE_DIR AND USRSCTP_LIBRARY)
  target_include_directories(bench_sctp_association PRIVATE ${USRSCTP_INCLUDE_DIR})
  target_link_libraries(bench_sctp_association PRIVATE ${USRSCTP_LIBRARY})
  target_compile_definitions(bench_sctp_association PRIVATE QV_HAVE_USRSCTP=1)
else()
  target_compile_definitions(bench_sctp_association PRIVATE QV_HAVE_USRSCTP=0)
endif()
