# zeva_peer_update_signer: the publishing side of the self-update tests. Minisign keys and signatures
# made at test time (libsodium), a runner for Debian's minisign to cross-check them, and an update
# server (TLS on 127.0.0.1, reached by a name the test resolves) that serves the feed and packages.
add_library(zeva_peer_update_signer STATIC
  ${CMAKE_CURRENT_LIST_DIR}/update_signer/minisign_signer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/update_signer/update_server.cpp)
target_include_directories(zeva_peer_update_signer PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_compile_options(zeva_peer_update_signer PRIVATE ${ZEVA_WARNINGS})
target_link_libraries(zeva_peer_update_signer PUBLIC zeva_peer_http zeva_shell zeva_config zeva_core PkgConfig::SODIUM)
