# Cross-building for x86_64 Windows with mingw-w64.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ZUL_MINGW_HOST x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
