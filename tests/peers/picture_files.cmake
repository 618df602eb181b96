# Picture files for the image module's tests and benchmarks: real ones made by gdk-pixbuf's encoders,
# headers that declare any size, and formats that are not taken.
add_library(zeva_fixture_pictures STATIC ${CMAKE_CURRENT_LIST_DIR}/picture_files/picture_files.cpp)
target_include_directories(zeva_fixture_pictures PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_compile_options(zeva_fixture_pictures PRIVATE ${ZEVA_WARNINGS})
target_link_libraries(zeva_fixture_pictures PUBLIC PkgConfig::ZEVA_SHELL_GLIB ZLIB::ZLIB)
