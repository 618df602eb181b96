# What decoding a picture from a page costs: decoder bombs against the bounds of the decoder child,
# and an ordinary decode in this process and in the child.
if(NOT TARGET zeva_fixture_pictures)
  include(${PROJECT_SOURCE_DIR}/tests/peers/picture_files.cmake)
endif()
zeva_bench(image_decode_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/image_decode_bench.cpp DEPS zeva_shell zeva_fixture_pictures)
