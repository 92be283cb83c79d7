# Compares the dynamic symbols that a shared libbasil defines with the
# functions and objects include/basil.h declares: each must be the other.
#   cmake -DHEADER=basil.h -DLIBRARY=libbasil.so -DNM=nm [-DPENDING=a,b]
#         -P check_exports.cmake
# PENDING names declarations that no code defines yet: each is reported,
# and fails the check only once it is defined (then drop it from PENDING).
cmake_minimum_required(VERSION 3.25)
file(READ ${HEADER} text)
# Comments, then preprocessor lines, go; what is left is split into
# statements at each ";".
string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" "" text "${text}")
string(REGEX REPLACE "\n[ \t]*#[^\n]*" "\n" text "\n${text}")
string(REPLACE "[" "<" text "${text}")
string(REPLACE "]" ">" text "${text}")
string(REGEX MATCHALL "[^;]+" statements "${text}")

set(declared)
foreach(st IN LISTS statements)
  if(st MATCHES "^[ \t\n]*typedef")
    continue()
  endif()
  if(st MATCHES "extern[ \t]+const[^(]*[ *]([A-Za-z_][A-Za-z0-9_]*)[ \t]*<")
    list(APPEND declared ${CMAKE_MATCH_1})
  elseif(st MATCHES "([A-Za-z_][A-Za-z0-9_]*)[ \t\n]*\\(")
    list(APPEND declared ${CMAKE_MATCH_1})
  endif()
endforeach()
list(SORT declared)
list(REMOVE_DUPLICATES declared)

execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
                OUTPUT_VARIABLE nm_out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${nm_out}")
set(exported)
foreach(line IN LISTS lines)
  # "ADDRESS TYPE NAME[@VERSION]"; the version script's node names its
  # version (an A symbol) and is not an interface.
  if(line MATCHES "^[0-9a-f]* +([A-Za-z]) +([^@ ]+)")
    if(NOT CMAKE_MATCH_1 STREQUAL "A")
      list(APPEND exported ${CMAKE_MATCH_2})
    endif()
  endif()
endforeach()
list(SORT exported)
list(REMOVE_DUPLICATES exported)

set(missing ${declared})
list(REMOVE_ITEM missing ${exported})
string(REPLACE "," ";" PENDING "${PENDING}")
foreach(name IN LISTS PENDING)
  if(name IN_LIST exported)
    message(FATAL_ERROR "${name} is defined now: take it off PENDING")
  endif()
  if(name IN_LIST missing)
    message("declared, not defined yet: ${name}")
    list(REMOVE_ITEM missing ${name})
  endif()
endforeach()
set(extra ${exported})
list(REMOVE_ITEM extra ${declared})
list(LENGTH declared n)
if(missing OR extra)
  string(REPLACE ";" " " missing "${missing}")
  string(REPLACE ";" " " extra "${extra}")
  message(FATAL_ERROR "declared but not exported: ${missing}\nexported but not declared: ${extra}")
endif()
message("exports match: ${n} symbols")
