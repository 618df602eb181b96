# The recorder's alert stream and Digest challenge (bytes from a device on the LAN).
zeva_fuzz(cftv_alerta_fuzz DEPS zeva_cftv)
