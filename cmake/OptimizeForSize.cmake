# Code off the tunnel's data path (start-up, provisioning, the control
# server, HTTP) is built for size in optimised builds: the agent's program
# text is resident all the time, and this code runs seldom.
function(qv_optimize_for_size target)
  if(ARGN)
    set_property(SOURCE ${ARGN} TARGET_DIRECTORY ${target} APPEND PROPERTY COMPILE_OPTIONS $<$<NOT:$<CONFIG:Debug>>:-Os>)
  else()
    target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-Os>)
  endif()
endfunction()
