# Checks that the program exports every symbol of its namespace that the desktop runtime's module
# needs; a missing one would make the module fail to open, and only at a start with a display.
#   cmake -DNM=<nm> -DPROGRAM=<program> -DMODULE=<module> -P check_module_symbols.cmake
function(symbols out file kind)
  execute_process(COMMAND ${NM} -D ${kind} --format=posix ${file} OUTPUT_VARIABLE text RESULT_VARIABLE r)
  if(NOT r EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${file}")
  endif()
  # Only names of the program's namespace matter, taken in one pass: a loop over every line of a
  # program of tens of thousands of symbols takes minutes. A name is the first field of its line; the
  # other fields (type, value, size) never hold these letters.
  string(REGEX MATCHALL "[^ \n]*4zeva[^ \n]*" names "${text}")
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

symbols(needed ${MODULE} --undefined-only)
symbols(given ${PROGRAM} --defined-only)
list(REMOVE_ITEM needed ${given})
if(needed)
  list(JOIN needed "\n  " text)
  message(FATAL_ERROR "${PROGRAM} does not export what the desktop runtime's module needs:\n  ${text}\n"
                      "link the library that defines them into the program whole (zeva_gtk_module_host)")
endif()
