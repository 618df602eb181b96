# The page script joins the configuration's global API scripts as the "core" script: a generated header
# generated/zeva_page_script.hpp holds its text as zeva::page::kPageScript.
set(_zeva_page_js ${PROJECT_SOURCE_DIR}/src/shell/page/zeva_page.js)
set(_zeva_page_hpp ${PROJECT_BINARY_DIR}/generated/zeva_page_script.hpp)
add_custom_command(
  OUTPUT ${_zeva_page_hpp}
  COMMAND ${CMAKE_COMMAND} -DIN=${_zeva_page_js} -DOUT=${_zeva_page_hpp} -DNAME=kPageScript
          -P ${PROJECT_SOURCE_DIR}/src/shell/page/embed_script.cmake
  DEPENDS ${_zeva_page_js} ${PROJECT_SOURCE_DIR}/src/shell/page/embed_script.cmake
  COMMENT "Embedding the page script"
  VERBATIM)
add_custom_target(zeva_page_script DEPENDS ${_zeva_page_hpp})
