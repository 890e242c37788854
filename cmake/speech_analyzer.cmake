# Whether the SDK offers the macOS 26 analyzer engine (SpeechAnalyzer, a Swift-only API of the
# Speech framework), which decides whether the transcriber builds its Swift shim or the stand-in.
#
# VELTARA_SWIFTC is the Swift compiler (xcrun finds the SDK's when it is not given);
# VELTARA_SWIFT_LANGUAGE_VERSION the language mode the shim is compiled in.
set(VELTARA_SWIFT_LANGUAGE_VERSION 5 CACHE STRING
    "Swift language mode of the transcriber's analyzer shim (5 or 6)")
set_property(CACHE VELTARA_SWIFT_LANGUAGE_VERSION PROPERTY STRINGS 5 6)
if(NOT VELTARA_SWIFTC)
  execute_process(COMMAND xcrun --sdk macosx --find swiftc
                  OUTPUT_VARIABLE veltara_found_swiftc OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET RESULT_VARIABLE veltara_swiftc_result)
  if(veltara_found_swiftc)
    set(VELTARA_SWIFTC "${veltara_found_swiftc}" CACHE FILEPATH "The Swift compiler")
  endif()
endif()

# Sets `result` to ON when the SDK at `sdk` has SpeechAnalyzer, and `how` to how that was found.
# The sure test, when a Swift compiler is there, is to type-check a one-line use of it against
# the SDK for the deployment target. Without one (a configure on another system), the Speech
# module's interfaces are read instead, wherever the SDK keeps them: in the framework, flat or
# versioned, or among the SDK's Swift modules. Testing the compiler's version instead would miss
# a new Xcode with an older SDK.
function(veltara_probe_speech_analyzer sdk architecture deployment_target result how)
  if(VELTARA_SWIFTC AND IS_DIRECTORY "${sdk}")
    set(probe ${CMAKE_CURRENT_BINARY_DIR}/speech_analyzer_probe.swift)
    file(WRITE ${probe}
         "import Speech\n@available(macOS 26, *) func veltaraProbe(_ analyzer: SpeechAnalyzer) {}\n")
    execute_process(COMMAND ${VELTARA_SWIFTC} -typecheck -sdk ${sdk}
                            -target ${architecture}-apple-macos${deployment_target}
                            -swift-version ${VELTARA_SWIFT_LANGUAGE_VERSION} ${probe}
                    RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
    if(status EQUAL 0)
      set(${result} ON PARENT_SCOPE)
    else()
      set(${result} OFF PARENT_SCOPE)
    endif()
    set(${how} "swiftc -typecheck of a use of SpeechAnalyzer" PARENT_SCOPE)
    return()
  endif()
  set(interfaces "")
  if(IS_DIRECTORY "${sdk}")
    set(framework "${sdk}/System/Library/Frameworks/Speech.framework")
    file(GLOB interfaces
         "${framework}/Modules/Speech.swiftmodule/*.swiftinterface"
         "${framework}/Modules/*.swiftinterface"
         "${framework}/Versions/*/Modules/Speech.swiftmodule/*.swiftinterface"
         "${framework}/Versions/*/Modules/*.swiftinterface"
         "${sdk}/usr/lib/swift/Speech.swiftmodule/*.swiftinterface"
         "${sdk}/usr/lib/swift/Speech.swiftinterface")
  endif()
  set(${result} OFF PARENT_SCOPE)
  set(${how} "no Swift compiler: the Speech module's interfaces" PARENT_SCOPE)
  foreach(interface IN LISTS interfaces)
    file(STRINGS "${interface}" declaration LIMIT_COUNT 1
         REGEX "(class|actor|struct)[ \t]+SpeechAnalyzer([^A-Za-z0-9_]|$)")
    if(declaration)
      set(${result} ON PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()
