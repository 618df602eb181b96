# What makes the test and fuzz builds quick on a small machine, in one place. Each lever changes how
# the tree is compiled, never what it does; -DZEVA_BUILD_SPEED=OFF turns them all off (every source
# file compiled on its own with full debug information, as a developer stepping through may want).
#
# - Unity batches: the sources of each library and test program are compiled a batch at a time
#   (CMake's UNITY_BUILD), so that the heavy headers (the JSON library, fmt, GoogleTest) are read
#   and their templates instantiated once per batch instead of once per file. A file can leave the
#   batches with the source property SKIP_UNITY_BUILD_INCLUSION.
# - Precompiled headers (g++): the standard, JSON and fmt headers that nearly every file reads, parsed
#   once for all our libraries and once, with GoogleTest, for all the test programs. (The desktop
#   runtime's GTK and web engine headers are read by one batch and a few files: nothing to share.)
# - Line tables only in the sanitizer build: its reports keep file:line for every frame, and the
#   objects and links are a fraction of the size of full debug information.
# - The fuzz build at -O1 with line tables, which is what libFuzzer's instrumentation is meant for.
option(ZEVA_BUILD_SPEED "Unity batches, precompiled headers and lighter debug information for quicker builds" ON)
set(ZEVA_UNITY_BATCH_SIZE 16 CACHE STRING "Source files per unity batch when ZEVA_BUILD_SPEED is on")

if(NOT ZEVA_BUILD_SPEED)
  function(zeva_precompiled_headers target kind)
  endfunction()
  return()
endif()

set(CMAKE_UNITY_BUILD ON)
set(CMAKE_UNITY_BUILD_BATCH_SIZE ${ZEVA_UNITY_BATCH_SIZE})
# A batch includes its sources by absolute path, so __FILE__ (in the assertions of GoogleTest and in
# OpenSSL's allocation macros) would name the checkout's folder, and a second checkout of the same
# tree elsewhere would miss ccache for every such batch: named from the top of the tree instead.
add_compile_options(-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=)
# In a batch each source is an included file, and g++ then takes a class of the file that holds a
# member of a type local to the file for a class of a header.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wno-subobject-linkage)
endif()

if(ZEVA_SANITIZE)
  add_compile_options($<$<CONFIG:Debug>:-g1>)
endif()
if(ZEVA_BUILD_FUZZ)
  add_compile_options($<$<CONFIG:RelWithDebInfo>:-O1> $<$<CONFIG:RelWithDebInfo>:-gline-tables-only>)
endif()

# zeva_precompiled_headers(<target> LIBRARY|PROGRAM): the headers that nearly every file reads, parsed
# once per kind of target and reused by every other target of that kind (g++ only: the clang build is
# small, and its check without code generation reads each file as it is). The first target of a
# kind compiles them; it links the JSON library and fmt, as every user does, so that their usage
# definitions are the same. LIBRARY: our libraries (position-independent code); PROGRAM: the test
# programs (position-independent executables), with GoogleTest.
function(zeva_precompiled_headers target kind)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  # g++ takes precompiled headers only where the predefined macros match: the GLib users get -pthread
  # (_REENTRANT) from pkg-config, so every user of the headers is compiled with it.
  target_compile_options(${target} PRIVATE -pthread)
  get_property(_owner GLOBAL PROPERTY ZEVA_PCH_OWNER_${kind})
  if(_owner)
    target_precompile_headers(${target} REUSE_FROM ${_owner})
    return()
  endif()
  set_property(GLOBAL PROPERTY ZEVA_PCH_OWNER_${kind} ${target})
  set(_headers <algorithm> <atomic> <chrono> <cstdint> <filesystem> <functional> <map> <memory> <mutex>
      <optional> <set> <span> <string> <string_view> <thread> <vector> <fmt/format.h> <nlohmann/json.hpp>)
  if(kind STREQUAL "PROGRAM")
    list(APPEND _headers <gtest/gtest.h> <gmock/gmock.h>)
  endif()
  target_precompile_headers(${target} PRIVATE ${_headers})
endfunction()
