# Backup index lookups on large Manifest.db files (50,000 and 500,000 rows).
if(TARGET zeva_fixture_backup)
  zeva_bench(celular_manifest_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/celular_manifest.cpp
    DEPS zeva_celular zeva_fixture_backup)
endif()
