# Values that differ between deployments. They are baked into the program at
# build time; two flavours come out of one build: production and lab.

set(QV_PROD_SITE_URL "https://quorvane.net/" CACHE STRING "Production site base URL (ends in /)")
set(QV_PROD_STAGING_SITE_URL "https://quorvane.net:8443/" CACHE STRING "Staging site base URL (ends in /)")
set(QV_PROD_VALIDATION_KEY "0000000000000000000000000000000000000000000000000000000000000000"
    CACHE STRING "Ed25519 public key (64 hex digits) that signs the service's session answers")
set(QV_PROD_SERVER_NAME_TEMPLATE "%s-sctp.relay.quorvane.net" CACHE STRING "Relay TLS server name template")
set(QV_PROD_CERT_COMMON_NAME "agent.quorvane.net" CACHE STRING "Client certificate common name")

set(QV_LAB_SITE_URL "https://localhost:7443/" CACHE STRING "Lab site base URL")
set(QV_LAB_STAGING_SITE_URL "https://localhost:8443/" CACHE STRING "Lab staging site base URL")
set(QV_LAB_VALIDATION_KEY "bf56dfe019f419ac88f7da6d72f9650f8f1de6fe8d33ad7314a289ce160368e7" CACHE STRING "Lab validation key")
set(QV_LAB_SERVER_NAME_TEMPLATE "%s-sctp.relay.lab.quorvane.test" CACHE STRING "Lab relay server name template")
set(QV_LAB_CERT_COMMON_NAME "agent.lab.quorvane.test" CACHE STRING "Lab client certificate common name")

# Shared by both flavours.
set(QV_DEBUG_MIRROR_ENDPOINT "127.0.0.1:9999" CACHE STRING "UDP address that mirrors frames when extreme debugging is on")
set(QV_RESOLVER_V4 "8.8.8.8:53" CACHE STRING "Public resolver used to learn the outbound IPv4 address")
set(QV_RESOLVER_V6 "[2001:4860:4860::8888]:53" CACHE STRING "Public resolver used to learn the outbound IPv6 address")
set(QV_BGP_IDENTIFIER "10.31.33.7" CACHE STRING "Fixed BGP Identifier of the agent's own OPEN")

function(qv_make_settings flavour site staging key tmpl cn)
  set(QV_FLAVOUR ${flavour})
  set(QV_SITE_URL ${site})
  set(QV_STAGING_SITE_URL ${staging})
  set(QV_VALIDATION_KEY ${key})
  set(QV_SERVER_NAME_TEMPLATE ${tmpl})
  set(QV_CERT_COMMON_NAME ${cn})
  configure_file(${CMAKE_CURRENT_SOURCE_DIR}/src/core/build_settings.cpp.in
                 ${CMAKE_BINARY_DIR}/generated/build_settings_${flavour}.cpp @ONLY)
endfunction()

qv_make_settings(prod "${QV_PROD_SITE_URL}" "${QV_PROD_STAGING_SITE_URL}" "${QV_PROD_VALIDATION_KEY}"
                 "${QV_PROD_SERVER_NAME_TEMPLATE}" "${QV_PROD_CERT_COMMON_NAME}")
qv_make_settings(lab "${QV_LAB_SITE_URL}" "${QV_LAB_STAGING_SITE_URL}" "${QV_LAB_VALIDATION_KEY}"
                 "${QV_LAB_SERVER_NAME_TEMPLATE}" "${QV_LAB_CERT_COMMON_NAME}")
