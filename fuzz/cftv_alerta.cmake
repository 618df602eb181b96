# The recorder's alert stream and Digest challenge (bytes from a device on the LAN).
zeva_fuzz(cftv_alerta_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cftv_alerta_fuzz.cpp
  DEPS zeva_cftv)
