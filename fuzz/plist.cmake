# Property-list readers: ./plist_binary_fuzz -max_total_time=60 fuzz/corpus/plist_binary_fuzz
# (likewise plist_xml_fuzz).
zeva_fuzz(plist_binary_fuzz DEPS zeva_plist)
zeva_fuzz(plist_xml_fuzz DEPS zeva_plist)
