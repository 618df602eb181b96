# Settings fixed at build time. Their values go into one generated source,
# generated/zeva_build_settings.cpp (the library zeva_build_settings, src/CMakeLists.txt), declared by
# generated/zeva_build_settings.hpp, whose text never changes: a changed setting compiles that one
# file again and relinks, and nothing that reads a setting is rebuilt. The version and the
# architecture, which the configuration's own files need as constants, are in
# generated/zeva_version.hpp. The defaults are listed in the README; change them with -D at configure
# time.

# The CRM's production origin. The default lies under the reserved ".invalid" top-level domain, so a
# build that nobody configured can never reach somebody's server by accident.
set(ZEVA_PRODUCTION_ORIGIN "https://crm.zeva.invalid" CACHE STRING "Production origin of the CRM web service (scheme://host[:port])")
# An origin is scheme, host and an optional port, nothing else: "https://crm.example.com" or
# "http://127.0.0.1:8080" (a trailing "/" is allowed). Checked here so that a wrong setting stops the
# build with a message instead of every start of the program.
set(_zeva_host "([A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?(\\.[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?)*|\\[[0-9A-Fa-f:.]+\\])")
if(NOT ZEVA_PRODUCTION_ORIGIN MATCHES "^https?://${_zeva_host}(:([0-9]+))?/?$")
  message(FATAL_ERROR "ZEVA_PRODUCTION_ORIGIN must be http(s)://host[:port], e.g. https://crm.example.com "
                      "(got \"${ZEVA_PRODUCTION_ORIGIN}\")")
endif()
if(CMAKE_MATCH_6 AND (CMAKE_MATCH_6 LESS 1 OR CMAKE_MATCH_6 GREATER 65535))
  message(FATAL_ERROR "ZEVA_PRODUCTION_ORIGIN: port ${CMAKE_MATCH_6} is not between 1 and 65535")
endif()
# Development server that devUrl points at.
set(ZEVA_DEV_URL "http://localhost:5173/" CACHE STRING "Address of the local development server")
if(NOT ZEVA_DEV_URL MATCHES "^https?://${_zeva_host}(:[0-9]+)?(/.*)?$")
  message(FATAL_ERROR "ZEVA_DEV_URL must be an http(s) address (got \"${ZEVA_DEV_URL}\")")
endif()
# Public key (base64 of the minisign public key file) that signs the published updates.
set(ZEVA_UPDATER_PUBKEY "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDEyQjA5RDY1NjVCQjFGN0UKUldSK0g3dGxaWjJ3RW5QaFhta3RmZThpMWJOUG9yNUVkUFd0cXBkRXk2S084Z1VqcUF2anNWbjIK" CACHE STRING "minisign public key of the update signer, base64 (152 characters)")
# Job-board hosts that scraper windows may open (semicolon-separated, lower case): five job boards, whose
# order the scraper capability's URL patterns follow, then one public directory of professionals.
set(ZEVA_SCRAPER_HOSTS "catho.com.br;infojobs.com.br;vagas.com.br;gupy.io;indeed.com;linkedin.com" CACHE STRING "Job-board hosts of the scraper allowlist")
# ffmpeg fetched on demand: the address of the gzip package, the SHA-256 (lower-case hex) of the
# executable inside it, the executable's file name and the version that names its folder. Without an
# address the program runs the system's ffmpeg (found on PATH) and downloads nothing.
set(ZEVA_FFMPEG_URL "" CACHE STRING "Address of the ffmpeg gzip package (empty: use the system's ffmpeg)")
set(ZEVA_FFMPEG_SHA256 "" CACHE STRING "SHA-256 of the uncompressed ffmpeg executable, lower-case hex")
set(ZEVA_FFMPEG_FILE "ffmpeg" CACHE STRING "File name of the downloaded ffmpeg executable")
set(ZEVA_FFMPEG_VERSION "7.1.1" CACHE STRING "Version of the ffmpeg package (names its folder)")
# Uploads of recordings and of file parts go only to https addresses on this object-storage domain:
# 25 characters, starting with a dot. The default lies under ".invalid", so that nothing is uploaded
# until a build names the real service.
set(ZEVA_UPLOAD_STORAGE_SUFFIX ".objetos.zeva-crm.invalid" CACHE STRING "Domain suffix of the object storage that takes uploads (25 characters, leading dot)")
string(LENGTH "${ZEVA_UPLOAD_STORAGE_SUFFIX}" _zeva_storage_suffix_len)
if(NOT _zeva_storage_suffix_len EQUAL 25 OR NOT ZEVA_UPLOAD_STORAGE_SUFFIX MATCHES "^\\.[a-z0-9.-]+$")
  message(FATAL_ERROR "ZEVA_UPLOAD_STORAGE_SUFFIX must be 25 lower-case characters starting with a dot")
endif()
if(ZEVA_FFMPEG_URL)
  string(LENGTH "${ZEVA_FFMPEG_SHA256}" _zeva_ffmpeg_sha_len)
  if(NOT _zeva_ffmpeg_sha_len EQUAL 64 OR NOT ZEVA_FFMPEG_SHA256 MATCHES "^[0-9a-f]+$")
    message(FATAL_ERROR "ZEVA_FFMPEG_URL needs ZEVA_FFMPEG_SHA256: 64 lower-case hexadecimal digits")
  endif()
endif()

string(LENGTH "${ZEVA_UPDATER_PUBKEY}" _zeva_pubkey_len)
if(NOT _zeva_pubkey_len EQUAL 152)
  message(FATAL_ERROR "ZEVA_UPDATER_PUBKEY must be 152 base64 characters (got ${_zeva_pubkey_len})")
endif()

set(_zeva_hosts_cpp "")
foreach(h IN LISTS ZEVA_SCRAPER_HOSTS)
  string(APPEND _zeva_hosts_cpp "    \"${h}\",\n")
endforeach()
set(ZEVA_SCRAPER_HOSTS_CPP "${_zeva_hosts_cpp}")

# configure_file writes a file only when its text changes, so an unchanged setting touches nothing.
configure_file(${CMAKE_CURRENT_LIST_DIR}/zeva_version.hpp.in ${PROJECT_BINARY_DIR}/generated/zeva_version.hpp @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/zeva_build_settings.hpp ${PROJECT_BINARY_DIR}/generated/zeva_build_settings.hpp
               COPYONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/zeva_build_settings.cpp.in
               ${PROJECT_BINARY_DIR}/generated/zeva_build_settings.cpp @ONLY)
