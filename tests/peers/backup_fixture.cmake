# Backup-folder builder: Manifest.db, files under their fileIDs, app databases with and without an
# unmerged -wal.
add_library(zeva_fixture_backup STATIC ${CMAKE_CURRENT_LIST_DIR}/backup_fixture/backup_fixture.cpp)
target_include_directories(zeva_fixture_backup PUBLIC ${CMAKE_CURRENT_LIST_DIR} ${PROJECT_SOURCE_DIR}/src)
target_compile_options(zeva_fixture_backup PRIVATE ${ZEVA_WARNINGS})
target_link_libraries(zeva_fixture_backup PUBLIC zeva_core SQLite::SQLite3)
