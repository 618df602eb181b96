# The fake ffmpeg (program zeva-fake-ffmpeg) and the tests' side of it (library zeva_peer_fake_ffmpeg):
# command-level tests of the camera and video features run it in place of ffmpeg.
add_executable(zeva-fake-ffmpeg ${CMAKE_CURRENT_LIST_DIR}/fake_ffmpeg/fake_ffmpeg_main.cpp)
target_compile_options(zeva-fake-ffmpeg PRIVATE ${ZEVA_WARNINGS})
# Started hundreds of times by the tests: without the sanitizers' start-up cost.
if(ZEVA_SANITIZE)
  target_compile_options(zeva-fake-ffmpeg PRIVATE -fno-sanitize=all)
  target_link_options(zeva-fake-ffmpeg PRIVATE -fno-sanitize=all)
endif()

add_library(zeva_peer_fake_ffmpeg STATIC ${CMAKE_CURRENT_LIST_DIR}/fake_ffmpeg/fake_ffmpeg.cpp)
target_include_directories(zeva_peer_fake_ffmpeg PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_compile_options(zeva_peer_fake_ffmpeg PRIVATE ${ZEVA_WARNINGS})
target_compile_definitions(zeva_peer_fake_ffmpeg PRIVATE ZEVA_FAKE_FFMPEG_BINARY="$<TARGET_FILE:zeva-fake-ffmpeg>")
target_link_libraries(zeva_peer_fake_ffmpeg PUBLIC zeva_test_support)
add_dependencies(zeva_peer_fake_ffmpeg zeva-fake-ffmpeg)
