# The association under arbitrary packet sequences (engine side).
qv_fuzz_target(fuzz_sctp_association ${CMAKE_CURRENT_LIST_DIR}/fuzz_sctp_association.cpp
  ${PROJECT_SOURCE_DIR}/tests/sctp/sim_network.cpp ${PROJECT_SOURCE_DIR}/tests/sctp/sim_pair.cpp)
target_include_directories(fuzz_sctp_association PRIVATE ${PROJECT_SOURCE_DIR}/tests/sctp)
target_link_libraries(fuzz_sctp_association PRIVATE qv_sctp OpenSSL::Crypto)
