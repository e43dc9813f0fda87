list(APPEND QV_SCTP_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/rto_manager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rtx_timer.cpp)
