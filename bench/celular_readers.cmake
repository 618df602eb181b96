# The database readers on phone-sized databases: SMS up to 500,000 messages and contacts up to
# 20,000 people, each with and without the index its joins use ("indice" 0), and the free-text
# scanner's throughput. The phone-database fixtures of the test peers are declared here in a build
# without tests.
if(NOT TARGET zeva_fixture_phone_db)
  include(${PROJECT_SOURCE_DIR}/tests/peers/phone_db_fixtures.cmake)
endif()
zeva_bench(celular_readers_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/celular_readers.cpp
  DEPS zeva_celular zeva_fixture_phone_db)
