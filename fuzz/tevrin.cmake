# The device library's readers of phone bytes: lockdown and installation-proxy replies and the phone's
# public key (./tevrin_lockdown_reply_fuzz -max_total_time=60), and pairing records with their PEM
# forms (./tevrin_pairing_file_fuzz).
zeva_fuzz(tevrin_lockdown_reply_fuzz DEPS zeva_tevrin)
zeva_fuzz(tevrin_pairing_file_fuzz DEPS zeva_tevrin)
# The file service's replies: bare packets, attributes, listings and a whole read through a handle
# (./tevrin_afc_packet_fuzz), and the backup service's DeviceLink messages up to a whole transfer
# loop over in-memory callbacks (./tevrin_device_link_fuzz).
zeva_fuzz(tevrin_afc_packet_fuzz DEPS zeva_tevrin)
zeva_fuzz(tevrin_device_link_fuzz DEPS zeva_tevrin)
