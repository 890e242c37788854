# What `cmake --install` puts under the prefix: the programs, the loader and the texts. Nothing
# of the tests, fixtures or benchmarks is installed. On Apple platforms the same rules install
# the programs, ready to be signed, and the loader built for the simulator.
include(GNUInstallDirs)

foreach(program veltara-dictation veltara-transcriber quarrow-check)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

# The loader keeps the SONAME and the export list it is linked with.
if(TARGET QuarrowCapabilityLoader)
  install(TARGETS QuarrowCapabilityLoader LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()

set(VELTARA_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/veltara-native)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${VELTARA_DOC_DIR})
file(GLOB veltara_licence_texts ${PROJECT_SOURCE_DIR}/LICENSE* ${PROJECT_SOURCE_DIR}/LICENCE*
     ${PROJECT_SOURCE_DIR}/COPYING*)
if(veltara_licence_texts)
  install(FILES ${veltara_licence_texts} DESTINATION ${VELTARA_DOC_DIR})
endif()

# The Node client's built package, when the client is part of the tree: its package.json and
# what its build writes to VELTARA_NODE_BUILD_OUTPUT. Skipped at install time when that output
# has not been built.
set(VELTARA_NODE_CLIENT ${PROJECT_SOURCE_DIR}/clients/node)
set(VELTARA_NODE_BUILD_OUTPUT ${VELTARA_NODE_CLIENT}/dist CACHE PATH
    "The directory the Node client's build writes its package to")
if(EXISTS ${VELTARA_NODE_CLIENT}/package.json)
  set(node_destination ${CMAKE_INSTALL_DATAROOTDIR}/veltara-native/node)
  install(CODE "
    if(EXISTS \"${VELTARA_NODE_BUILD_OUTPUT}\")
      file(INSTALL \"${VELTARA_NODE_CLIENT}/package.json\"
           DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${node_destination}\")
      file(INSTALL \"${VELTARA_NODE_BUILD_OUTPUT}\"
           DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${node_destination}\")
    endif()")
endif()
