# Writes a linker version script that exports exactly the functions HEADER
# declares with the marker MARK (a declaration line that starts with it, the
# function's name before the first parenthesis) and makes every other
# symbol local, template statics of the C++ runtime included.
#   cmake -DHEADER=zul.h -DMARK=ZUL_API -DOUTPUT=zul.map -P export_map.cmake
file(STRINGS "${HEADER}" lines REGEX "^[ \t]*${MARK}[ \t]")
set(names "")
foreach(line IN LISTS lines)
  if(NOT line MATCHES "([A-Za-z_][A-Za-z_0-9]*)[ \t]*\\(")
    # A declaration laid out another way would silently go unexported.
    message(FATAL_ERROR "${HEADER}: no function name on the line: ${line}")
  endif()
  list(APPEND names "${CMAKE_MATCH_1}")
endforeach()
list(REMOVE_DUPLICATES names)
list(SORT names)
if(NOT names)
  message(FATAL_ERROR "${HEADER}: no declaration marked ${MARK}")
endif()
list(JOIN names ";\n    " body)
set(script "{\n  global:\n    ${body};\n  local:\n    *;\n};\n")
file(WRITE "${OUTPUT}" "${script}")
