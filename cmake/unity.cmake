# Unity batches: a target's C++ sources are compiled a few at a time, each batch through one
# generated file that includes its sources by their path from the project root. The compiler
# parses the heavy headers and generates their inline code once per batch instead of once per
# file, and the generated text is the same in every checkout, so a compiler cache shared by two
# checkouts finds it (CMake's own unity files name the sources by absolute path).
#
# Files whose file-local names clash with another file's stand alone: list them in
# VELKORA_UNITY_ALONE (paths from the project root).
set(VELKORA_UNITY_BATCH 10 CACHE STRING "Sources per unity batch (below 2: every source on its own)")
# Test files share more of their headers' code (GoogleTest, the test rigs) than the core's own
# files do, so their batches are larger.
set(VELKORA_UNITY_TEST_BATCH 16 CACHE STRING "Sources per unity batch of a test program")
set(VELKORA_UNITY_ALONE
  # <asm/termbits.h> (custom baud rates) and <termios.h> define the same structures.
  core/src/platform/serial_port.cpp
  # The compiled parts of Boost.Asio and Boost.Beast: large on their own.
  cmake/boost_asio_src.cpp
  cmake/boost_beast_src.cpp
)

#   velkora_unity(<target> [BATCH <sources per batch>])
function(velkora_unity target)
  cmake_parse_arguments(arg "" "BATCH" "" ${ARGN})
  set(size ${VELKORA_UNITY_BATCH})
  if(arg_BATCH)
    set(size ${arg_BATCH})
  endif()
  if(VELKORA_UNITY_BATCH LESS 2 OR size LESS 2)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(kept "")
  set(batch "")
  set(batches "")
  set(count 0)
  set(index 0)
  foreach(source IN LISTS sources)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${source_dir}" NORMALIZE OUTPUT_VARIABLE absolute)
    cmake_path(RELATIVE_PATH absolute BASE_DIRECTORY "${CMAKE_SOURCE_DIR}" OUTPUT_VARIABLE relative)
    # A file with definitions of its own keeps them only when it is compiled alone.
    get_source_file_property(definitions "${absolute}" COMPILE_DEFINITIONS)
    if(NOT absolute MATCHES "\\.cpp$" OR relative MATCHES "^\\.\\./" OR relative IN_LIST VELKORA_UNITY_ALONE
       OR definitions)
      list(APPEND kept "${source}")
      continue()
    endif()
    string(APPEND batch "#include \"${relative}\"\n")
    math(EXPR count "${count} + 1")
    if(count EQUAL size)
      list(APPEND batches "${batch}")
      set(batch "")
      set(count 0)
    endif()
  endforeach()
  if(count GREATER 0)
    list(APPEND batches "${batch}")
  endif()
  set(generated "")
  foreach(content IN LISTS batches)
    set(file "${CMAKE_CURRENT_BINARY_DIR}/unity/${target}_${index}.cpp")
    # Written only when its text changes, so a new configure rebuilds nothing by itself.
    file(CONFIGURE OUTPUT "${file}" CONTENT "${content}" @ONLY)
    list(APPEND generated "${file}")
    math(EXPR index "${index} + 1")
  endforeach()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept} ${generated})
  target_include_directories(${target} PRIVATE "${CMAKE_SOURCE_DIR}")
  # GCC takes an included .cpp for a header and warns that a type of its own file (anonymous
  # namespace) is a member of another type there; in a batch that is each file's own business.
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
endfunction()
