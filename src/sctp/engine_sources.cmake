list(APPEND QV_SCTP_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/rto_manager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rtx_timer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/engine_errors.cpp
  ${CMAKE_CURRENT_LIST_DIR}/payload_queue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pending_queue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/reassembly_queue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rx/data_tracker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/socket/heartbeat_handler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/socket/stream_reset_handler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tx/congestion_control.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tx/retransmission_queue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/association.cpp
  ${CMAKE_CURRENT_LIST_DIR}/association_driver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/association_data.cpp
  ${CMAKE_CURRENT_LIST_DIR}/association_reconfig.cpp)
