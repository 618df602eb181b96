# Replies of the device service and framed plists of phone services:
# ./usbmuxd_reply_fuzz -max_total_time=60 fuzz/corpus/usbmuxd_reply_fuzz
zeva_fuzz(usbmuxd_reply_fuzz DEPS zeva_tevrin)
