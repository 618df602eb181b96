# Property-list readers: ./fuzz_plist_binary -max_total_time=60 (likewise fuzz_plist_xml).
zeva_fuzz(fuzz_plist_binary SOURCES ${CMAKE_CURRENT_LIST_DIR}/plist_binary_fuzz.cpp DEPS zeva_plist)
zeva_fuzz(fuzz_plist_xml SOURCES ${CMAKE_CURRENT_LIST_DIR}/plist_xml_fuzz.cpp DEPS zeva_plist)
