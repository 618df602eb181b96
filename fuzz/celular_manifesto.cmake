# Hostile Manifest.db and app-database bytes through the manifest lookups, the WAL merge and the
# row helpers.
zeva_fuzz(celular_manifesto_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/celular_manifesto.cpp
  DEPS zeva_celular)
