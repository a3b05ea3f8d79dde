# Turns the export list that the linker wrote (INPUT: "name = name@bytes"
# lines) into the .def file of the DLL (OUTPUT), from which dlltool
# --kill-at makes the import library.  On i686 each function is listed by
# its decorated name (name@bytes, what compilers emit for __stdcall) and by
# its plain one (what GCC emits for it under -mrtd); both import the plain
# export name.
file(STRINGS ${INPUT} lines)
set(def "LIBRARY ${DLL}\nEXPORTS\n")
foreach(line ${lines})
  if(line MATCHES "^[ \t]+([A-Za-z_0-9]+)( = ([A-Za-z_0-9@]+))?")
    if(CMAKE_MATCH_3)
      string(APPEND def "  ${CMAKE_MATCH_3}\n  ${CMAKE_MATCH_1}\n")
    else()
      string(APPEND def "  ${CMAKE_MATCH_1}\n")
    endif()
  endif()
endforeach()
file(WRITE ${OUTPUT} "${def}")
