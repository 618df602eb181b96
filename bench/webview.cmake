# Page -> program -> page round trips per second through the real web view (needs a display or Xvfb).
if(TARGET zeva_shell_gtk)
  zeva_bench(webview_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/webview_bench.cpp
    DEPS zeva_shell_gtk zeva_shell zeva_config zeva_core)
  target_include_directories(webview_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/e2e)
endif()
