# Version (eight hex digits of the source revision) and build time, refreshed
# at every build; the generated file only changes when its text changes.
add_custom_target(qv_version_gen
  COMMAND ${CMAKE_COMMAND} -DSRC=${CMAKE_CURRENT_SOURCE_DIR} -DOUT=${CMAKE_BINARY_DIR}/generated/version.cpp
          -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/GenVersion.cmake
  BYPRODUCTS ${CMAKE_BINARY_DIR}/generated/version.cpp
  COMMENT "version stamp")
