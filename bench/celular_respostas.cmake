# The phone commands with the largest answers (SMS at 500,000 and 1,000,000 messages, contacts, notes,
# a WhatsApp page) through the program's dispatcher, each beside its reader alone, with its peak
# memory beside its answer's size. The fixtures of the test peers are declared here in a build
# without tests.
if(NOT TARGET zeva_fixture_backup)
  include(${PROJECT_SOURCE_DIR}/tests/peers/backup_fixture.cmake)
endif()
if(NOT TARGET zeva_fixture_phone_db)
  include(${PROJECT_SOURCE_DIR}/tests/peers/phone_db_fixtures.cmake)
endif()
zeva_bench(celular_respostas_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/celular_respostas.cpp
  DEPS zeva_app zeva_celular zeva_fixture_backup zeva_fixture_phone_db)
# The peak of one command is measured in a process of its own (celular_pico), kept out of the folder
# of benchmarks that scripts/bench runs.
add_executable(celular_pico ${CMAKE_CURRENT_LIST_DIR}/celular_pico.cpp)
target_link_libraries(celular_pico PRIVATE zeva_app)
set_target_properties(celular_pico PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/apoio)
add_dependencies(celular_respostas_bench celular_pico)
target_compile_definitions(celular_respostas_bench PRIVATE ZEVA_CELULAR_PICO="$<TARGET_FILE:celular_pico>")
target_link_libraries(celular_respostas_bench PRIVATE zeva_platform)
