# The readers of Linux's /proc texts (process names are chosen by the processes themselves).
zeva_fuzz(platform_proc_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/platform_proc_fuzz.cpp
  DEPS zeva_platform)
