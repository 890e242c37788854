# What `cmake --install` puts under the prefix: the programs, the loader, the manual pages and the
# texts. Nothing of the tests, fixtures or benchmarks is installed. On Apple platforms the same
# rules install the programs, ready to be signed, and the loader built for the simulator.

include(GNUInstallDirs)  # cmake/install_dirs.cmake chose the library directory

foreach(program veltara-dictation veltara-transcriber quarrow-check)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

# The loader keeps the SONAME and the export list it is linked with.
if(TARGET QuarrowCapabilityLoader)
  install(TARGETS QuarrowCapabilityLoader LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()

# The manual pages of what this build makes (docs/CMakeLists.txt compresses them where the
# system's man reads them compressed).
foreach(page IN LISTS VELTARA_MAN_PAGES)
  if(page MATCHES "\\.([0-9])(\\.gz)?$")
    install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${CMAKE_MATCH_1})
  endif()
endforeach()

# The project's licence, and those of the libraries in third_party/ that the programs are
# compiled with, each under the library's directory name.
set(VELTARA_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/veltara-native)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
        DESTINATION ${VELTARA_DOC_DIR})
file(GLOB veltara_third_party LIST_DIRECTORIES true ${PROJECT_SOURCE_DIR}/third_party/*)
foreach(library IN LISTS veltara_third_party)
  if(IS_DIRECTORY ${library})
    get_filename_component(name ${library} NAME)
    file(GLOB licence_texts ${library}/LICENSE* ${library}/LICENCE* ${library}/license*
         ${library}/COPYING*)
    if(licence_texts)
      install(FILES ${licence_texts} DESTINATION ${VELTARA_DOC_DIR}/third_party/${name})
    else()
      message(WARNING "third_party/${name} has no licence text (LICENSE*, license*, COPYING*)")
    endif()
  endif()
endforeach()

# On Linux, what the helper needs of the desktops: the desktop entry through which KWin grants the
# installed helper fake input and window management, and the GNOME Shell extension that tells it
# the focused window (the user enables it: README.md).
if(TARGET veltara-dictation AND NOT APPLE)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/linux/veltara-dictation.desktop
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/applications)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/packaging/gnome-shell-extension/dictation@veltara
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/gnome-shell/extensions)
endif()
