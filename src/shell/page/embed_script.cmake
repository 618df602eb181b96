# Turns the page script into a C++ header: cmake -DIN=<file.js> -DOUT=<header> -DNAME=<constant> -P embed_script.cmake
# The text goes into a raw string literal; a script that holds the delimiter would break it, so that
# fails the build instead.
file(READ "${IN}" _text)
string(FIND "${_text}" ")zevajs\"" _clash)
if(NOT _clash EQUAL -1)
  message(FATAL_ERROR "${IN} holds the raw-string delimiter )zevajs\"")
endif()
file(WRITE "${OUT}.tmp" "// Generated from ${IN}; do not edit.\n#pragma once\n\n#include <string_view>\n\nnamespace zeva::page {\n\ninline constexpr std::string_view ${NAME} = R\"zevajs(${_text})zevajs\";\n\n}  // namespace zeva::page\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
