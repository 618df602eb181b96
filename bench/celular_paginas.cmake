# WhatsApp message pages of a 1,000,000-message chat (start, middle, end) and the app's file map that
# every WhatsApp command rebuilds from Manifest.db.
if(TARGET zeva_fixture_backup)
  zeva_bench(celular_paginas_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/celular_paginas.cpp
    DEPS zeva_celular zeva_fixture_backup)
endif()
