# The readers of the phone's app databases, the free-text scanner, the note bodies, the WhatsApp
# lookups and the backup delegate, against fixture databases and backup folders built at test time.
zeva_test(celular_readers_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/texto_livre_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/corpo_da_nota_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/whatsapp_dono_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/whatsapp_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sms_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/notas_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/contatos_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/lembretes_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/agenda_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ligacoes_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/fotos_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sql_dos_leitores_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/delegado_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/backup_callbacks_test.cpp
  DEPS zeva_celular zeva_fixture_phone_db zeva_fixture_backup)
