# The simulated device service and phone (library zeva_peer_device): the service's protocol, and the
# phone's lockdown with a real TLS server, pairing checks and the services it starts: the file service
# over a folder of the test, and the backup service playing a scripted backup.
add_library(zeva_peer_device STATIC
  ${CMAKE_CURRENT_LIST_DIR}/device_service/peer_socket.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_service/simulated_device_service.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_service/phone_crypto.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_service/simulated_lockdown.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_service/afc_service.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_service/phone_file_bytes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_service/backup_phone.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_service/backup_script.cpp)
target_include_directories(zeva_peer_device PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_compile_options(zeva_peer_device PRIVATE ${ZEVA_WARNINGS})
target_link_libraries(zeva_peer_device PUBLIC zeva_plist zeva_core fmt::fmt OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
