# Backup index lookups on large Manifest.db files (50,000 and 500,000 rows): kept between calls, and
# read anew as after a backup. The backup-folder builder of the test peers is declared here in a
# build without tests.
if(NOT TARGET zeva_fixture_backup)
  include(${PROJECT_SOURCE_DIR}/tests/peers/backup_fixture.cmake)
endif()
zeva_bench(celular_manifest_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/celular_manifest.cpp
  DEPS zeva_celular zeva_fixture_backup)
