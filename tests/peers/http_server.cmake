# zeva_peer_http: loopback HTTP(S) servers for tests, with certificates made at test time, and the
# guard that lets a test's own loopback servers through.
add_library(zeva_peer_http STATIC
  ${CMAKE_CURRENT_LIST_DIR}/http_server/http_server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_server/test_certs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_server/test_guard.cpp)
target_include_directories(zeva_peer_http PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_compile_options(zeva_peer_http PRIVATE ${ZEVA_WARNINGS})
target_link_libraries(zeva_peer_http PUBLIC zeva_net OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
