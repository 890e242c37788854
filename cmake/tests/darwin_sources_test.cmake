# veltara_darwin_sources refuses a list that names a source only Linux can build, and accepts the
# real Apple lists. Each case runs in a cmake of its own, as a refusal ends the run.
# Run as: cmake -DPROJECT_DIR=<source dir> -P darwin_sources_test.cmake
cmake_minimum_required(VERSION 3.25)
set(scratch "${CMAKE_CURRENT_BINARY_DIR}/darwin_sources_test")
file(REMOVE_RECURSE "${scratch}")
file(MAKE_DIRECTORY "${scratch}")
file(WRITE "${scratch}/elf_reader.cpp" "#include <cstdio>\n#  include <elf.h>\n")
file(WRITE "${scratch}/watch.h" "#pragma once\n#include <sys/inotify.h>\n")
file(WRITE "${scratch}/watcher.cpp" "#include \"watch.h\"\n")
file(WRITE "${scratch}/cycle_a.h" "#include \"cycle_b.h\"\n#include <dispatch/dispatch.h>\n")
file(WRITE "${scratch}/cycle_b.h" "#include \"cycle_a.h\"\n")

# name; base directory; sources, comma-separated; the expected refusal's text, or "-" for none
set(cases
  "loader backend|${PROJECT_DIR}/capability-loader|linux/system.cpp|lists linux/system.cpp, which it cannot build: it lies in a linux/ directory"
  "ELF header|${scratch}|elf_reader.cpp|it includes <elf.h>, which only Linux has"
  "through a header|${scratch}|watcher.cpp|through \"watch.h\": it includes <sys/inotify.h>"
  "include cycle|${scratch}|cycle_a.h|-"
  "the loader's lists|${PROJECT_DIR}/capability-loader|config.cpp,environment.cpp,table.cpp,activation.cpp,startup.cpp,darwin/system.cpp,check.cpp,macho_file.cpp,darwin/library_check.cpp|-"
)
set(failures 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 name)
  list(GET fields 1 base)
  list(GET fields 2 sources)
  list(GET fields 3 expected)
  string(REPLACE "," " " sources "${sources}")
  file(WRITE "${scratch}/case.cmake"
       "cmake_minimum_required(VERSION 3.25)\n"
       "set(CMAKE_CURRENT_SOURCE_DIR \"${base}\")\n"
       "include(\"${PROJECT_DIR}/cmake/platform_sources.cmake\")\n"
       "veltara_darwin_sources(out test-program ${sources})\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -P "${scratch}/case.cmake"
                  RESULT_VARIABLE status ERROR_VARIABLE errors OUTPUT_QUIET)
  string(REGEX REPLACE "[ \t\r\n]+" " " errors "${errors}")
  if(expected STREQUAL "-")
    if(NOT status EQUAL 0)
      message(SEND_ERROR "${name}: refused: ${errors}")
      math(EXPR failures "${failures} + 1")
    endif()
  else()
    string(FIND "${errors}" "${expected}" at)
    if(status EQUAL 0 OR at EQUAL -1)
      message(SEND_ERROR "${name}: expected a refusal saying '${expected}', got status ${status}: ${errors}")
      math(EXPR failures "${failures} + 1")
    endif()
  endif()
endforeach()
file(REMOVE_RECURSE "${scratch}")
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} case(s) failed")
endif()
