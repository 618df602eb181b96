# Hostile Manifest.db and app-database bytes through the manifest lookups, the WAL merge and the
# row helpers.
zeva_fuzz(celular_manifesto_fuzz DEPS zeva_celular)
