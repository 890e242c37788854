# The Debian package, veltara-native_<version>_<arch>.deb, made by CPack from an installed tree
# (scripts/package). The version is the project's; the run-time dependencies come from the
# shared libraries the programs link (dpkg-shlibdeps), plus the speech model the transcriber
# opens at run time. The X11 paste needs no outside tool: the helper speaks XTest and the
# selections itself.
if(APPLE OR NOT TARGET veltara-dictation OR NOT TARGET veltara-transcriber
   OR NOT TARGET QuarrowCapabilityLoader)
  return()
endif()

# What Debian asks of every package's documentation directory: its copyright file and a
# compressed changelog. The changelog's entry carries the project's version and is dated the day
# of configuring unless SOURCE_DATE_EPOCH says otherwise, so a reproducible build can pin it.
string(TIMESTAMP veltara_package_date "%a, %d %b %Y 00:00:00 +0000" UTC)
set(veltara_package_contact "Veltara developers <native@veltara.invalid>")
set(VELTARA_PACKAGE_CONTACT "${veltara_package_contact}" CACHE STRING
    "Maintainer of the Debian package")
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in debian/changelog @ONLY)
add_custom_command(OUTPUT debian/changelog.gz
                   COMMAND gzip -9nc debian/changelog > debian/changelog.gz
                   DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog
                   WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR} VERBATIM)
add_custom_target(veltara_package_changelog ALL DEPENDS debian/changelog.gz)

# The copyright file: the project's own stanza, then one per library in third_party/ (each from
# debian/copyright.d/ under the library's directory name), so that a library that goes takes its
# stanza along. A library that comes without one is reported here and by the package test.
set(VELTARA_THIRD_PARTY_COPYRIGHT "")
file(GLOB veltara_third_party LIST_DIRECTORIES true ${PROJECT_SOURCE_DIR}/third_party/*)
foreach(library IN LISTS veltara_third_party)
  if(IS_DIRECTORY ${library})
    get_filename_component(name ${library} NAME)
    set(stanza ${CMAKE_CURRENT_LIST_DIR}/debian/copyright.d/${name})
    if(EXISTS ${stanza})
      file(READ ${stanza} text)
      string(APPEND VELTARA_THIRD_PARTY_COPYRIGHT "${text}\n")
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${stanza})
    else()
      message(WARNING "third_party/${name} has no copyright stanza in cmake/debian/copyright.d/")
    endif()
  endif()
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/copyright.in debian/copyright @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/debian/copyright
              ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.gz
        DESTINATION ${VELTARA_DOC_DIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME veltara-native)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${VELTARA_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "native companions of the Veltara desktop chat application")
set(CPACK_PACKAGE_DESCRIPTION
    "A push-to-talk key watcher and clipboard paster for X11 (veltara-dictation),\n"
    "an on-device speech transcriber (veltara-transcriber), and a capability loader\n"
    "to preload into app processes (libQuarrowCapabilityLoader) with its checking\n"
    "tool (quarrow-check).")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# python3 runs veltara-get-model, which downloads a Whisper model for the transcriber.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "pocketsphinx-en-us, python3")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The loader lies in the linker's default path, so ldconfig runs through its trigger, once per
# dpkg run. CPack would add postinst and postrm scripts that call ldconfig themselves, unless
# the control files name scripts of those names; the two named here do not exist, so the package
# gets the trigger alone (cpack prints "missing file" for each).
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/triggers
    ${CMAKE_CURRENT_LIST_DIR}/debian/no-maintainer-scripts/postinst
    ${CMAKE_CURRENT_LIST_DIR}/debian/no-maintainer-scripts/postrm)
include(CPack)

# The package as a user meets it: built, unpacked into a scratch root and run from there, and
# checked with lintian. Instrumented builds are not packaged.
if(VELTARA_TESTS AND NOT CMAKE_CROSSCOMPILING AND NOT VELTARA_SANITIZE AND NOT VELTARA_TSAN)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_test(NAME package.deb
           COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/testing/package_test.py
                   --build-dir ${CMAKE_BINARY_DIR}
                   --capability $<TARGET_FILE:quarrow_fixture_a>
                   --source-dir ${PROJECT_SOURCE_DIR} --multiarch ${CMAKE_LIBRARY_ARCHITECTURE})
  set_tests_properties(package.deb PROPERTIES TIMEOUT 900 LABELS slow)
endif()
