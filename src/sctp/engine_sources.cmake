list(APPEND QV_SCTP_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/tx/rto_manager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/socket/rtx_timer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/socket/engine_errors.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rx/payload_queue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tx/pending_queue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rx/reassembly_queue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rx/data_tracker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/socket/heartbeat_handler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/socket/stream_reset_handler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tx/congestion_control.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tx/retransmission_queue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/socket/stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/socket/association.cpp
  ${CMAKE_CURRENT_LIST_DIR}/socket/batch_buffer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/socket/association_driver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/socket/association_data.cpp
  ${CMAKE_CURRENT_LIST_DIR}/socket/association_reconfig.cpp)
