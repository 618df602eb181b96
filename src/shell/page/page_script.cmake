# The page library joins the configuration's global API scripts as the "core" script: a generated header
# generated/zeva_page_script.hpp holds its text as zeva::page::kPageScript. Its relay, which only the
# desktop runtime runs (in a script world of its own), is generated/zeva_page_relay_script.hpp with
# zeva::page::kPageRelayScript. Other folders embed their pages and scripts with the same function;
# every target it makes is listed in the global property ZEVA_GENERATED_HEADER_TARGETS.
function(zeva_embed_page_script js name target)
  set(_hpp ${PROJECT_BINARY_DIR}/generated/${target}.hpp)
  add_custom_command(
    OUTPUT ${_hpp}
    COMMAND ${CMAKE_COMMAND} -DIN=${js} -DOUT=${_hpp} -DNAME=${name}
            -P ${PROJECT_SOURCE_DIR}/src/shell/page/embed_script.cmake
    DEPENDS ${js} ${PROJECT_SOURCE_DIR}/src/shell/page/embed_script.cmake
    COMMENT "Embedding ${target}"
    VERBATIM)
  add_custom_target(${target} DEPENDS ${_hpp})
  set_property(GLOBAL APPEND PROPERTY ZEVA_GENERATED_HEADER_TARGETS ${target})
endfunction()

zeva_embed_page_script(${PROJECT_SOURCE_DIR}/src/shell/page/zeva_page.js kPageScript zeva_page_script)
zeva_embed_page_script(${PROJECT_SOURCE_DIR}/src/shell/page/zeva_page_relay.js kPageRelayScript zeva_page_relay_script)
set(_zeva_page_hpp ${PROJECT_BINARY_DIR}/generated/zeva_page_script.hpp)
