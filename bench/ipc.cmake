# In-process IPC round trips per second (page call -> access check -> dispatch -> answer).
zeva_bench(ipc_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/ipc_bench.cpp DEPS zeva_app)
