# Version texts of the update feed: parsing and the order of versions.
zeva_fuzz(config_semver_fuzz DEPS zeva_config)
