# libFuzzer targets (the `fuzz` preset: clang, VELTARA_FUZZ=ON). Everything is built with
# -fsanitize=fuzzer-no-link plus AddressSanitizer and UndefinedBehaviorSanitizer, so the code
# under test reports coverage; each target links libFuzzer's main.
#
# veltara_add_fuzzer(NAME SOURCES ... CORPUS DIR LIBRARIES ...) adds one target and lists it,
# with its seed corpus, in ${PROJECT_BINARY_DIR}/fuzzers.txt, which scripts/fuzz runs.
if(VELTARA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "VELTARA_FUZZ needs clang (libFuzzer); use the fuzz preset")
  endif()
  # The checks stay recoverable so that testing/ubsan-fuzz.supp can name the known reports in
  # vendored code; scripts/fuzz still halts on every other one (halt_on_error=1).
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined
                      -fsanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

function(veltara_add_fuzzer name)
  if(NOT VELTARA_FUZZ)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 1 fuzzer "" "CORPUS" "SOURCES;LIBRARIES")
  add_executable(${name} ${fuzzer_SOURCES})
  # The fakes' headers lie beside the tests that add the fuzzer.
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${fuzzer_LIBRARIES} veltara_warnings)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY VELTARA_FUZZERS
               "${name}\t$<TARGET_FILE:${name}>\t${fuzzer_CORPUS}")
endfunction()

# Called once at the end of the top-level list, when every fuzzer is known.
function(veltara_write_fuzzer_list)
  if(NOT VELTARA_FUZZ)
    return()
  endif()
  get_property(fuzzers GLOBAL PROPERTY VELTARA_FUZZERS)
  list(JOIN fuzzers "\n" content)
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/fuzzers.txt CONTENT "${content}\n")
endfunction()
