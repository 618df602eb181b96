# A recorder's event service on 127.0.0.1 (library zeva_peer_recorder): the alert stream behind
# Digest or Basic authentication, over the loopback HTTP server.
add_library(zeva_peer_recorder STATIC ${CMAKE_CURRENT_LIST_DIR}/recorder/recorder_peer.cpp)
target_include_directories(zeva_peer_recorder PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_compile_options(zeva_peer_recorder PRIVATE ${ZEVA_WARNINGS})
target_link_libraries(zeva_peer_recorder PUBLIC zeva_peer_http OpenSSL::Crypto Threads::Threads)
