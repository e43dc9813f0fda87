# The SCTP wire codec: packets, chunks (one file per type), parameters (one
# file per type), error causes, CRC-32C and the serial-number helpers.
list(APPEND QV_SCTP_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/codec_errors.cpp
  ${CMAKE_CURRENT_LIST_DIR}/crc32c.cpp
  ${CMAKE_CURRENT_LIST_DIR}/chunk.cpp
  ${CMAKE_CURRENT_LIST_DIR}/chunk_payload_data.cpp
  ${CMAKE_CURRENT_LIST_DIR}/chunk_init_common.cpp
  ${CMAKE_CURRENT_LIST_DIR}/chunk_init.cpp
  ${CMAKE_CURRENT_LIST_DIR}/chunk_init_ack.cpp
  ${CMAKE_CURRENT_LIST_DIR}/chunk_selective_ack.cpp
  ${CMAKE_CURRENT_LIST_DIR}/chunk_heartbeat.cpp
  ${CMAKE_CURRENT_LIST_DIR}/chunk_heartbeat_ack.cpp
  ${CMAKE_CURRENT_LIST_DIR}/chunk_abort.cpp
  ${CMAKE_CURRENT_LIST_DIR}/chunk_error.cpp
  ${CMAKE_CURRENT_LIST_DIR}/chunk_shutdown.cpp
  ${CMAKE_CURRENT_LIST_DIR}/chunk_shutdown_ack.cpp
  ${CMAKE_CURRENT_LIST_DIR}/chunk_shutdown_complete.cpp
  ${CMAKE_CURRENT_LIST_DIR}/chunk_cookie_echo.cpp
  ${CMAKE_CURRENT_LIST_DIR}/chunk_cookie_ack.cpp
  ${CMAKE_CURRENT_LIST_DIR}/chunk_reconfig.cpp
  ${CMAKE_CURRENT_LIST_DIR}/chunk_forward_tsn.cpp
  ${CMAKE_CURRENT_LIST_DIR}/packet.cpp
  ${CMAKE_CURRENT_LIST_DIR}/param.cpp
  ${CMAKE_CURRENT_LIST_DIR}/param_heartbeat_info.cpp
  ${CMAKE_CURRENT_LIST_DIR}/param_state_cookie.cpp
  ${CMAKE_CURRENT_LIST_DIR}/param_outgoing_reset_request.cpp
  ${CMAKE_CURRENT_LIST_DIR}/param_reconfig_response.cpp
  ${CMAKE_CURRENT_LIST_DIR}/param_zero_checksum.cpp
  ${CMAKE_CURRENT_LIST_DIR}/param_random.cpp
  ${CMAKE_CURRENT_LIST_DIR}/param_chunk_list.cpp
  ${CMAKE_CURRENT_LIST_DIR}/param_requested_hmac_algorithm.cpp
  ${CMAKE_CURRENT_LIST_DIR}/param_supported_extensions.cpp
  ${CMAKE_CURRENT_LIST_DIR}/error_cause.cpp
  ${CMAKE_CURRENT_LIST_DIR}/error_cause_unrecognized_chunk_type.cpp
  ${CMAKE_CURRENT_LIST_DIR}/error_cause_invalid_mandatory_parameter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/error_cause_user_initiated_abort.cpp
  ${CMAKE_CURRENT_LIST_DIR}/error_cause_protocol_violation.cpp)
