# Backup throughput through the simulated phone (TLS on) next to a plain socket-to-file copy of the
# same bytes, and the program's marker step after a backup of many small files. It needs the simulated device service of the test peers, which a build without tests
# (scripts/bench) does not declare: it is declared here then.
if(NOT TARGET zeva_peer_device)
  include(${PROJECT_SOURCE_DIR}/tests/peers/device_service.cmake)
endif()
zeva_bench(tevrin_backup_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tevrin_backup.cpp
  DEPS zeva_tevrin zeva_celular zeva_peer_device)
