# Installation directories, chosen before any directory includes GNUInstallDirs.
#
# On a multiarch system (Debian and its derivatives) the loader belongs in the architecture's own
# library directory, whatever the prefix: /usr/lib/x86_64-linux-gnu in the package, and
# /usr/local/lib/x86_64-linux-gnu, which is in the dynamic linker's path too, from a plain
# install. GNUInstallDirs picks that directory for the prefix /usr only. A tree configured before
# this rule, whose LIBDIR is still GNUInstallDirs' own "lib", moves over once; a LIBDIR set by
# hand stays.
if(NOT APPLE AND CMAKE_LIBRARY_ARCHITECTURE AND NOT DEFINED CACHE{VELTARA_MULTIARCH_LIBDIR})
  set(veltara_multiarch_libdir lib/${CMAKE_LIBRARY_ARCHITECTURE})
  get_property(veltara_libdir_help CACHE CMAKE_INSTALL_LIBDIR PROPERTY HELPSTRING)
  if(NOT DEFINED CACHE{CMAKE_INSTALL_LIBDIR}
     OR ("$CACHE{CMAKE_INSTALL_LIBDIR}" STREQUAL "lib"
         AND veltara_libdir_help MATCHES "^Object code libraries"))
    set(CMAKE_INSTALL_LIBDIR ${veltara_multiarch_libdir}
        CACHE PATH "Object code libraries (${veltara_multiarch_libdir})" FORCE)
  endif()
  set(VELTARA_MULTIARCH_LIBDIR ${veltara_multiarch_libdir} CACHE INTERNAL
      "The multiarch library directory, once CMAKE_INSTALL_LIBDIR has been defaulted to it")
endif()
include(GNUInstallDirs)
