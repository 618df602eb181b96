# The WhatsApp commands through the program's dispatcher on a heavy phone: message pages of a
# 1,000,000-message chat (start, middle, end), media and profile pictures, with a 200,000-row
# Manifest.db; beside them the page alone, the first command after a backup and the map's reading.
# The backup-folder builder of the test peers is declared here in a build without tests.
if(NOT TARGET zeva_fixture_backup)
  include(${PROJECT_SOURCE_DIR}/tests/peers/backup_fixture.cmake)
endif()
zeva_bench(celular_paginas_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/celular_paginas.cpp
  DEPS zeva_app zeva_celular zeva_fixture_backup)
