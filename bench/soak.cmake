# The soak run (zeva-soak, driven by scripts/soak; never by scripts/bench or the tests): the real
# program with a page and every test peer it talks to, for an hour. Built where the test peers are
# declared (a build with tests).
if(TARGET zeva_peer_rtsp AND TARGET zeva_peer_recorder AND TARGET zeva_peer_cups AND TARGET zeva_peer_device
   AND TARGET zeva_fixture_backup AND TARGET zeva_fixture_phone_db AND TARGET zeva_test_support)
  add_executable(zeva-soak
    ${CMAKE_CURRENT_LIST_DIR}/soak/main.cpp
    ${CMAKE_CURRENT_LIST_DIR}/soak/condutor.cpp
    ${CMAKE_CURRENT_LIST_DIR}/soak/pagina.cpp)
  target_include_directories(zeva-soak PRIVATE ${CMAKE_CURRENT_LIST_DIR}/soak ${PROJECT_SOURCE_DIR}/tests
    ${PROJECT_SOURCE_DIR}/tests/app ${PROJECT_SOURCE_DIR}/tests/celular ${PROJECT_SOURCE_DIR}/tests/peers)
  target_compile_options(zeva-soak PRIVATE ${ZEVA_WARNINGS})
  target_link_libraries(zeva-soak PRIVATE zeva_app zeva_peer_rtsp zeva_peer_recorder zeva_peer_cups zeva_peer_device
    zeva_peer_http zeva_fixture_backup zeva_fixture_phone_db zeva_test_support)
  # Outside the folder whose programs scripts/bench runs one by one.
  set_target_properties(zeva-soak PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/soak)
endif()
