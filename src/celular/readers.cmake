# The readers of the phone's app databases (SMS, Notes, Contacts, Reminders, Calendar, WhatsApp,
# calls, photos), the free-text scanner and the note-body decoding.
target_sources(zeva_celular PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/texto_livre.cpp
  ${CMAKE_CURRENT_LIST_DIR}/protobuf.cpp
  ${CMAKE_CURRENT_LIST_DIR}/corpo_da_nota.cpp
  ${CMAKE_CURRENT_LIST_DIR}/whatsapp_dono.cpp
  ${CMAKE_CURRENT_LIST_DIR}/whatsapp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sms.cpp
  ${CMAKE_CURRENT_LIST_DIR}/notas.cpp
  ${CMAKE_CURRENT_LIST_DIR}/contatos.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lembretes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/agenda.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ligacoes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fotos.cpp)
target_link_libraries(zeva_celular PUBLIC ZLIB::ZLIB)
# The backup delegate implements the device library's BackupCallbacks.
target_sources(zeva_celular PRIVATE ${CMAKE_CURRENT_LIST_DIR}/delegado.cpp)
target_link_libraries(zeva_celular PUBLIC zeva_tevrin)
