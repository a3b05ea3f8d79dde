# Building for Windows with mingw-w64 (cmake/toolchains/*.cmake).
#
# zul.dll and zulutil.dll carry OpenSSL, zlib and the GCC run time inside
# them (linked statically), so a DLL and its header are all an integrator
# copies.  Their functions use ZUL_CALL (__stdcall on i686) and are exported
# under plain names through a .def file made from the public header.

set(ZUL_WINDOWS_DEPS "" CACHE PATH "Prefix of scripts/build-windows-deps")
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ZLIB_USE_STATIC_LIBS ON)

# 64-bit off_t; Windows 7 APIs; the headers without their rarely used half.
add_compile_definitions(_FILE_OFFSET_BITS=64 _WIN32_WINNT=0x0601 WIN32_LEAN_AND_MEAN NOMINMAX
  ZUL_BUILDING ZULUTIL_BUILDING)
add_link_options(-static)

# The suites run under wine, each architecture in a prefix of its own in
# the build tree.
set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/wine-run
    ${PROJECT_BINARY_DIR}/wineprefix ${CMAKE_SYSTEM_PROCESSOR})

# zul_windows_dll(TARGET HEADER MARK): exports exactly the functions of
# HEADER marked MARK, under their plain names, and names the files as
# Windows callers expect: TARGET.dll, libTARGET.dll.a, TARGET.def.
function(zul_windows_dll target header mark)
  file(READ ${header} text)
  string(REGEX MATCHALL "${mark} [^;(]*ZUL_CALL ([A-Za-z_0-9]+)\\(" decls "${text}")
  set(def "LIBRARY ${target}.dll\nEXPORTS\n")
  foreach(decl ${decls})
    string(REGEX REPLACE ".*ZUL_CALL ([A-Za-z_0-9]+)\\($" "\\1" name "${decl}")
    string(APPEND def "  ${name}\n")
  endforeach()
  set(def_file ${PROJECT_BINARY_DIR}/${target}.def)
  file(GENERATE OUTPUT ${def_file} CONTENT "${def}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${header})
  target_sources(${target} PRIVATE ${def_file})
  set_target_properties(${target} PROPERTIES PREFIX "" RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}
    ARCHIVE_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
  # --kill-at: the i686 export names lose their @N suffix; the import
  # library keeps the decorated names that callers' compilers emit.
  target_link_options(${target} PRIVATE -Wl,--kill-at -Wl,--exclude-all-symbols)
  target_link_libraries(${target} PRIVATE ws2_32 crypt32)
endfunction()
