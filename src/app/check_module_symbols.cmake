# Checks that the program exports every symbol of its namespace that the desktop runtime's module
# needs; a missing one would make the module fail to open, and only at a start with a display.
#   cmake -DNM=<nm> -DPROGRAM=<program> -DMODULE=<module> -P check_module_symbols.cmake
function(symbols out file kind)
  # One name per line, turned into a list at once: the program exports tens of thousands of names,
  # and a loop over them in CMake's language takes minutes.
  execute_process(COMMAND ${NM} -D ${kind} --format=just-symbols ${file} OUTPUT_VARIABLE text RESULT_VARIABLE r)
  if(NOT r EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${file}")
  endif()
  string(STRIP "${text}" text)
  string(REPLACE "\n" ";" names "${text}")
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

symbols(needed ${MODULE} --undefined-only)
symbols(given ${PROGRAM} --defined-only)
list(FILTER needed INCLUDE REGEX "4zeva")
list(REMOVE_ITEM needed ${given})
if(needed)
  list(JOIN needed "\n  " text)
  message(FATAL_ERROR "${PROGRAM} does not export what the desktop runtime's module needs:\n  ${text}\n"
                      "link the library that defines them into the program whole (zeva_gtk_module_host)")
endif()
