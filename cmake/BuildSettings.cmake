# Settings fixed at build time. They generate one header, generated/zeva_build_settings.hpp.
# The defaults are listed in the README; change them with -D at configure time.

# The CRM's production origin. The default lies under the reserved ".invalid" top-level domain, so a
# build that nobody configured can never reach somebody's server by accident.
set(ZEVA_PRODUCTION_ORIGIN "https://crm.zeva.invalid" CACHE STRING "Production origin of the CRM web service (scheme://host[:port])")
# Development server that devUrl points at.
set(ZEVA_DEV_URL "http://localhost:5173/" CACHE STRING "Address of the local development server")
# Public key (base64 of the minisign public key file) that signs the published updates.
set(ZEVA_UPDATER_PUBKEY "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDEyQjA5RDY1NjVCQjFGN0UKUldSK0g3dGxaWjJ3RW5QaFhta3RmZThpMWJOUG9yNUVkUFd0cXBkRXk2S084Z1VqcUF2anNWbjIK" CACHE STRING "minisign public key of the update signer, base64 (152 characters)")
# Job-board hosts that scraper windows may open (semicolon-separated, lower case): five job boards, whose
# order the scraper capability's URL patterns follow, then one public directory of professionals.
set(ZEVA_SCRAPER_HOSTS "catho.com.br;infojobs.com.br;vagas.com.br;gupy.io;indeed.com;linkedin.com" CACHE STRING "Job-board hosts of the scraper allowlist")

string(LENGTH "${ZEVA_UPDATER_PUBKEY}" _zeva_pubkey_len)
if(NOT _zeva_pubkey_len EQUAL 152)
  message(FATAL_ERROR "ZEVA_UPDATER_PUBKEY must be 152 base64 characters (got ${_zeva_pubkey_len})")
endif()

set(_zeva_hosts_cpp "")
foreach(h IN LISTS ZEVA_SCRAPER_HOSTS)
  string(APPEND _zeva_hosts_cpp "    \"${h}\",\n")
endforeach()
set(ZEVA_SCRAPER_HOSTS_CPP "${_zeva_hosts_cpp}")

configure_file(${CMAKE_CURRENT_LIST_DIR}/zeva_build_settings.hpp.in
               ${PROJECT_BINARY_DIR}/generated/zeva_build_settings.hpp @ONLY)
