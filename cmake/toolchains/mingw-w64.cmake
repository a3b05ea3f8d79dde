# Shared by the mingw-w64 toolchain files, which set ZUL_MINGW_HOST and
# CMAKE_SYSTEM_PROCESSOR first.  Debian's -posix thread variant of the
# compilers: the win32 variant of GCC 12 has no std::thread or std::mutex.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${ZUL_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZUL_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${ZUL_MINGW_HOST}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${ZUL_MINGW_HOST})
# The static OpenSSL, zlib and GoogleTest of scripts/build-windows-deps.
if(ZUL_WINDOWS_DEPS)
  list(APPEND CMAKE_FIND_ROOT_PATH ${ZUL_WINDOWS_DEPS})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
