# A camera on 127.0.0.1 (program zeva-rtsp-peer, gst-rtsp-server with a live H.264 test picture behind
# Basic or Digest authentication) and the tests' side of it (library zeva_peer_rtsp). Without
# gst-rtsp-server the library still builds and says that the peer is missing.
pkg_check_modules(GST_RTSP_SERVER QUIET IMPORTED_TARGET gstreamer-rtsp-server-1.0 gstreamer-rtsp-1.0)
add_library(zeva_peer_rtsp STATIC ${CMAKE_CURRENT_LIST_DIR}/rtsp_server/rtsp_server.cpp)
target_include_directories(zeva_peer_rtsp PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_compile_options(zeva_peer_rtsp PRIVATE ${ZEVA_WARNINGS})
target_link_libraries(zeva_peer_rtsp PUBLIC zeva_platform)
if(GST_RTSP_SERVER_FOUND)
  add_executable(zeva-rtsp-peer ${CMAKE_CURRENT_LIST_DIR}/rtsp_server/rtsp_server_main.cpp)
  target_compile_options(zeva-rtsp-peer PRIVATE ${ZEVA_WARNINGS})
  # GStreamer's own caches would read as leaks; the peer is not what the tests check.
  if(ZEVA_SANITIZE)
    target_compile_options(zeva-rtsp-peer PRIVATE -fno-sanitize=all)
    target_link_options(zeva-rtsp-peer PRIVATE -fno-sanitize=all)
  endif()
  target_link_libraries(zeva-rtsp-peer PRIVATE PkgConfig::GST_RTSP_SERVER)
  target_compile_definitions(zeva_peer_rtsp PRIVATE ZEVA_RTSP_PEER_BINARY="$<TARGET_FILE:zeva-rtsp-peer>")
  add_dependencies(zeva_peer_rtsp zeva-rtsp-peer)
endif()
