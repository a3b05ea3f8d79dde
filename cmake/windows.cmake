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

# zul_windows_dll(TARGET): names the files as Windows callers expect:
# TARGET.dll, its import library libTARGET.dll.a and TARGET.def.  Only the
# functions marked for export (ZUL_API, ZULUTIL_API) are exported.  On i686
# --kill-at gives them their plain names; the import library is then made
# again by dlltool from the decorated names (name@bytes) that callers'
# compilers emit for __stdcall, each bound to its plain export name.
find_program(ZUL_DLLTOOL NAMES ${ZUL_MINGW_HOST}-dlltool dlltool REQUIRED)
function(zul_windows_dll target)
  set(out ${PROJECT_BINARY_DIR})
  set_target_properties(${target} PROPERTIES PREFIX "" RUNTIME_OUTPUT_DIRECTORY ${out}
    ARCHIVE_OUTPUT_DIRECTORY ${out})
  target_link_options(${target} PRIVATE -Wl,--kill-at -Wl,--output-def,${out}/${target}.ld.def)
  target_link_libraries(${target} PRIVATE ws2_32 crypt32)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DINPUT=${out}/${target}.ld.def -DOUTPUT=${out}/${target}.def
            -DDLL=${target}.dll -P ${PROJECT_SOURCE_DIR}/cmake/windows_def.cmake
    COMMAND ${ZUL_DLLTOOL} --input-def ${out}/${target}.def --dllname ${target}.dll
            --output-lib ${out}/lib${target}.dll.a --kill-at
    VERBATIM)
  install(FILES ${out}/${target}.def DESTINATION ${CMAKE_INSTALL_LIBDIR})
endfunction()

# The header-only packages of the build machine (CLI11, nlohmann_json) serve
# the cross build too: their headers alone, never the rest of /usr/include.
set(ZUL_HOST_HEADERS ${PROJECT_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${ZUL_HOST_HEADERS})
foreach(dir CLI nlohmann)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing (scripts/install-deps installs it)")
  endif()
  file(CREATE_LINK /usr/include/${dir} ${ZUL_HOST_HEADERS}/${dir} SYMBOLIC)
endforeach()
foreach(target CLI11::CLI11 nlohmann_json::nlohmann_json)
  add_library(${target} INTERFACE IMPORTED)
  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${ZUL_HOST_HEADERS})
endforeach()
