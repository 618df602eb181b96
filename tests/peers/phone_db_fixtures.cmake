# The phone's own databases as fixtures: the tables and column types of the real iOS databases (SMS,
# Notes, Contacts, Reminders, Calendar, Photos, WhatsApp call history and LIDs), in the older and
# newer layouts the readers probe for.
add_library(zeva_fixture_phone_db STATIC ${CMAKE_CURRENT_LIST_DIR}/phone_db/bancos_do_celular.cpp)
target_include_directories(zeva_fixture_phone_db PUBLIC ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
target_compile_options(zeva_fixture_phone_db PRIVATE ${ZEVA_WARNINGS})
target_link_libraries(zeva_fixture_phone_db PUBLIC zeva_db zeva_core ZLIB::ZLIB)
