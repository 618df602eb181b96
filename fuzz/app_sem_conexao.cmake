# The offline page's template filled with the address of a failed navigation. The page's source is
# built in on its own: the app library would bring the desktop runtime's libraries, whose allocator
# does not mix with the fuzzer's.
zeva_fuzz(app_sem_conexao_fuzz DEPS zeva_shell zeva_net zeva_core)
target_sources(app_sem_conexao_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/src/app/sem_conexao.cpp)
target_include_directories(app_sem_conexao_fuzz PRIVATE ${PROJECT_BINARY_DIR}/generated)
add_dependencies(app_sem_conexao_fuzz zeva_sem_conexao_page)
