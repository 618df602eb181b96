# Upload of a 1 GiB recording segment through a loopback TLS server: throughput and resident memory
# of the program's upload next to `curl -T` of the same file in the same run.
if(TARGET zeva_peer_http)
  zeva_bench(cftv_subida_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/cftv_subida.cpp
    DEPS zeva_cftv zeva_peer_http)
endif()
