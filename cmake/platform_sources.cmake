# The Apple build's source lists are checked on every platform, Linux included, as the Linux
# build cannot compile them: a source that only Linux can build (a file of a linux/ directory, or
# one that includes, itself or through the project's own headers, a header that only Linux has)
# in a macOS or iOS list would show only on a Mac. Usable from a script (cmake -P) too.

# Headers of Linux, its C library or its desktops, which no Apple SDK has.
set(VELTARA_LINUX_ONLY_HEADERS
  "elf\\.h" "link\\.h" "sys/auxv\\.h" "sys/inotify\\.h" "sys/epoll\\.h" "sys/eventfd\\.h"
  "sys/signalfd\\.h" "sys/timerfd\\.h" "sys/prctl\\.h" "sys/sysmacros\\.h"
  "linux/.*" "asm/.*" "X11/.*" "wayland-.*" "xkbcommon/.*" "systemd/.*" "sndfile\\.h"
  "pocketsphinx.*" "libudev\\.h" "libevdev/.*" "alsa/.*" "pulse/.*")

# Why `file` (absolute) cannot be built for Apple platforms, or "" in `out`. Follows the quoted
# includes that resolve beside the including file; the files already looked at (a global
# property) guard against include cycles.
function(_veltara_linux_only_reason file out)
  get_property(seen GLOBAL PROPERTY _veltara_darwin_sources_seen)
  if(file IN_LIST seen)
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  set_property(GLOBAL APPEND PROPERTY _veltara_darwin_sources_seen "${file}")
  if(file MATCHES "/linux/[^/]+$")
    set(${out} "it lies in a linux/ directory" PARENT_SCOPE)
    return()
  endif()
  if(NOT EXISTS "${file}")
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  file(STRINGS "${file}" includes REGEX "^[ \t]*#[ \t]*(include|import)[ \t]*[<\"]")
  get_filename_component(directory "${file}" DIRECTORY)
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*(include|import)[ \t]*([<\"])([^>\"]+)[>\"].*$" "\\2;\\3"
           parsed "${line}")
    list(GET parsed 0 bracket)
    list(GET parsed 1 name)
    foreach(pattern IN LISTS VELTARA_LINUX_ONLY_HEADERS)
      if(name MATCHES "^${pattern}$")
        set(${out} "it includes <${name}>, which only Linux has" PARENT_SCOPE)
        return()
      endif()
    endforeach()
    if(bracket STREQUAL "\"")
      get_filename_component(included "${directory}/${name}" ABSOLUTE)
      _veltara_linux_only_reason("${included}" reason)
      if(reason)
        file(RELATIVE_PATH shown "${directory}" "${included}")
        set(${out} "through \"${shown}\": ${reason}" PARENT_SCOPE)
        return()
      endif()
    endif()
  endforeach()
  set(${out} "" PARENT_SCOPE)
endfunction()

# veltara_darwin_sources(VAR WHAT source...): sets VAR to the sources (relative to the calling
# directory) of WHAT's Apple build, after refusing, with a fatal error, a list that names a source
# only Linux can build.
function(veltara_darwin_sources var what)
  if(CMAKE_CURRENT_SOURCE_DIR)
    set(base "${CMAKE_CURRENT_SOURCE_DIR}")
  else()
    set(base "${CMAKE_CURRENT_LIST_DIR}")
  endif()
  foreach(source IN LISTS ARGN)
    get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${base}")
    set_property(GLOBAL PROPERTY _veltara_darwin_sources_seen "")
    _veltara_linux_only_reason("${path}" reason)
    if(reason)
      message(FATAL_ERROR "The Apple build of ${what} lists ${source}, which it cannot build: "
                          "${reason}.")
    endif()
  endforeach()
  set(${var} ${ARGN} PARENT_SCOPE)
endfunction()
