# Release programs (no sanitizer, no tests): OpenSSL, zlib, libstdc++ and
# libgcc are linked in, and code nothing calls is dropped. The agent then
# maps only the library code it uses, and the dynamic loader has far fewer
# symbols to look up and relocations to apply at every start (a worker
# process is started for every relayed BGP session).
set(_qv_static_default OFF)
if(NOT QV_SANITIZE AND NOT QV_TSAN AND NOT QV_FUZZ AND NOT QV_TESTS)
  set(_qv_static_default ON)
endif()
option(QV_STATIC_LINK "Link OpenSSL, zlib and the C++ runtime statically" ${_qv_static_default})
if(QV_STATIC_LINK)
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  set(ZLIB_USE_STATIC_LIBS TRUE)
  # A tree configured before kept the shared libraries in its cache.
  foreach(v OPENSSL_SSL_LIBRARY OPENSSL_CRYPTO_LIBRARY ZLIB_LIBRARY_RELEASE ZLIB_LIBRARY)
    if(${v} MATCHES "\\.so")
      unset(${v} CACHE)
    endif()
  endforeach()
  add_compile_options(-ffunction-sections -fdata-sections)
  # Packed relative relocations (DT_RELR): the table the loader walks at
  # every start shrinks from about half a megabyte to a few kilobytes.
  add_link_options(-static-libstdc++ -static-libgcc -Wl,--gc-sections -Wl,-z,pack-relative-relocs)
endif()

# The agent's programs also leave libm out: g++ adds it for the C++ runtime,
# whose few calls into it (ldexp, frexp) libc answers as well, but once
# named it stays a needed library, and the loader maps it and runs its many
# ifunc resolvers at every start. For the programs of the calling directory.
macro(qv_runtime_without_libm)
  if(QV_STATIC_LINK)
    add_link_options(-nodefaultlibs)
    set(CMAKE_CXX_STANDARD_LIBRARIES "-Wl,-Bstatic -lstdc++ -Wl,-Bdynamic -lgcc -lgcc_eh -lc -lgcc -lgcc_eh")
  endif()
endmacro()
