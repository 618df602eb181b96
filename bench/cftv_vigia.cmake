# The stalled-recording watch of a recording's supervisor: processor time per minute of one
# recording, beside an empty folder and one that holds 20,000 earlier segments.
zeva_bench(cftv_vigia_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cftv_vigia.cpp
  DEPS zeva_cftv)
