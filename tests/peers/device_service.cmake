# The simulated device service and phone (library zeva_peer_device).
add_library(zeva_peer_device STATIC
  ${CMAKE_CURRENT_LIST_DIR}/device_service/peer_socket.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_service/simulated_device_service.cpp)
target_include_directories(zeva_peer_device PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_compile_options(zeva_peer_device PRIVATE ${ZEVA_WARNINGS})
target_link_libraries(zeva_peer_device PUBLIC zeva_plist zeva_core fmt::fmt Threads::Threads)
