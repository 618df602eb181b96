# Replies of the device service and framed plists of phone services: ./fuzz_usbmuxd_reply -max_total_time=60
zeva_fuzz(fuzz_usbmuxd_reply SOURCES ${CMAKE_CURRENT_LIST_DIR}/usbmuxd_fuzz.cpp DEPS zeva_tevrin)
