# zul_export_exactly(TARGET HEADER MARK): links the shared library TARGET
# with a version script made at build time from HEADER, so that it exports
# the functions HEADER marks with MARK and nothing else.  A function added
# to the header needs no second edit.
function(zul_export_exactly target header mark)
  if(WIN32 OR APPLE)
    return()  # the PE and Mach-O linkers take no version scripts
  endif()
  set(map ${CMAKE_CURRENT_BINARY_DIR}/${target}.map)
  add_custom_command(OUTPUT ${map}
    COMMAND ${CMAKE_COMMAND} -DHEADER=${header} -DMARK=${mark} -DOUTPUT=${map}
            -P ${PROJECT_SOURCE_DIR}/cmake/export_map.cmake
    DEPENDS ${header} ${PROJECT_SOURCE_DIR}/cmake/export_map.cmake
    COMMENT "Export table of ${target} from ${header}" VERBATIM)
  add_custom_target(${target}_export_map DEPENDS ${map})
  add_dependencies(${target} ${target}_export_map)
  target_link_options(${target} PRIVATE -Wl,--version-script=${map})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
endfunction()
