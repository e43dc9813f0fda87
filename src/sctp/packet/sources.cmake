# The SCTP wire codec: packets, chunks (one file per type), parameters (one
# file per type), error causes, CRC-32C, and the registry that builds the
# record for a type read off the wire.
list(APPEND QV_SCTP_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/codec_errors.cpp
  ${CMAKE_CURRENT_LIST_DIR}/crc32c.cpp
  ${CMAKE_CURRENT_LIST_DIR}/packet.cpp
  ${CMAKE_CURRENT_LIST_DIR}/registry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/chunk/chunk.cpp
  ${CMAKE_CURRENT_LIST_DIR}/chunk/payload_data.cpp
  ${CMAKE_CURRENT_LIST_DIR}/chunk/init_common.cpp
  ${CMAKE_CURRENT_LIST_DIR}/chunk/init.cpp
  ${CMAKE_CURRENT_LIST_DIR}/chunk/init_ack.cpp
  ${CMAKE_CURRENT_LIST_DIR}/chunk/selective_ack.cpp
  ${CMAKE_CURRENT_LIST_DIR}/chunk/heartbeat.cpp
  ${CMAKE_CURRENT_LIST_DIR}/chunk/heartbeat_ack.cpp
  ${CMAKE_CURRENT_LIST_DIR}/chunk/error_causes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/chunk/abort.cpp
  ${CMAKE_CURRENT_LIST_DIR}/chunk/error.cpp
  ${CMAKE_CURRENT_LIST_DIR}/chunk/shutdown.cpp
  ${CMAKE_CURRENT_LIST_DIR}/chunk/shutdown_ack.cpp
  ${CMAKE_CURRENT_LIST_DIR}/chunk/shutdown_complete.cpp
  ${CMAKE_CURRENT_LIST_DIR}/chunk/cookie_echo.cpp
  ${CMAKE_CURRENT_LIST_DIR}/chunk/cookie_ack.cpp
  ${CMAKE_CURRENT_LIST_DIR}/chunk/reconfig.cpp
  ${CMAKE_CURRENT_LIST_DIR}/chunk/forward_tsn.cpp
  ${CMAKE_CURRENT_LIST_DIR}/param/param.cpp
  ${CMAKE_CURRENT_LIST_DIR}/param/heartbeat_info.cpp
  ${CMAKE_CURRENT_LIST_DIR}/param/state_cookie.cpp
  ${CMAKE_CURRENT_LIST_DIR}/param/outgoing_reset_request.cpp
  ${CMAKE_CURRENT_LIST_DIR}/param/reconfig_response.cpp
  ${CMAKE_CURRENT_LIST_DIR}/param/zero_checksum.cpp
  ${CMAKE_CURRENT_LIST_DIR}/param/random.cpp
  ${CMAKE_CURRENT_LIST_DIR}/param/chunk_list.cpp
  ${CMAKE_CURRENT_LIST_DIR}/param/requested_hmac_algorithm.cpp
  ${CMAKE_CURRENT_LIST_DIR}/param/supported_extensions.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cause/error_cause.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cause/unrecognized_chunk_type.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cause/invalid_mandatory_parameter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cause/user_initiated_abort.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cause/protocol_violation.cpp)
# Records that only set up, probe, reset or end an association: built for
# size, the data path's records (DATA, SACK, FORWARD TSN) for speed.
set(_codec_cold
  chunk/init_common chunk/init chunk/init_ack chunk/heartbeat chunk/heartbeat_ack chunk/error_causes chunk/abort
  chunk/error chunk/shutdown chunk/shutdown_ack chunk/shutdown_complete chunk/cookie_echo chunk/cookie_ack
  chunk/reconfig param/heartbeat_info param/state_cookie param/outgoing_reset_request param/reconfig_response
  param/zero_checksum param/chunk_list param/random param/requested_hmac_algorithm param/supported_extensions
  cause/error_cause cause/invalid_mandatory_parameter cause/protocol_violation cause/unrecognized_chunk_type
  cause/user_initiated_abort codec_errors)
list(TRANSFORM _codec_cold PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
list(TRANSFORM _codec_cold APPEND .cpp)
list(APPEND QV_SCTP_COLD_SOURCES ${_codec_cold})
