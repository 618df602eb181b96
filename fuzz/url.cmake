# The URL parser, fed arbitrary bytes (alone and as a reference against a base).
zeva_fuzz(url_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/url_fuzz.cpp DEPS zeva_net)
