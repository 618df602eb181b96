# The database readers on phone-sized databases: SMS on up to 100,000 messages and contacts on up
# to 20,000 people (both run a subquery per row; the "sem índice" runs show what that costs when the
# subquery's index is missing), and the free-text scanner's throughput.
if(TARGET zeva_fixture_phone_db)
  zeva_bench(celular_readers_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/celular_readers.cpp
    DEPS zeva_celular zeva_fixture_phone_db)
endif()
