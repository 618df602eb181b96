# The simulated device service and phone (library zeva_peer_device): the service's protocol, and the
# phone's lockdown with a real TLS server, pairing checks and the services it starts.
add_library(zeva_peer_device STATIC
  ${CMAKE_CURRENT_LIST_DIR}/device_service/peer_socket.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_service/simulated_device_service.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_service/phone_crypto.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_service/simulated_lockdown.cpp)
target_include_directories(zeva_peer_device PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_compile_options(zeva_peer_device PRIVATE ${ZEVA_WARNINGS})
target_link_libraries(zeva_peer_device PUBLIC zeva_plist zeva_core fmt::fmt OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
