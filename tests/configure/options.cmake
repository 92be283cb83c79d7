# SPDX-License-Identifier: MIT
# Configures the project in scratch directories with the options of each
# row and checks that cmake accepts or refuses them as the row says.
#   cmake -DSOURCE=DIR -DWORK=DIR -DCC=... -DCXX=... -P options.cmake
#
# A row: the expected outcome, then the arguments, separated by "|".  The
# outcome is "ok", "ok:TEXT" (accepted with TEXT in the output) or TEXT (refused
# with TEXT in the output).

# An Expat header of before reparse deferral, for the rows that need one.
set(old_expat "${WORK}/old-expat")
file(WRITE "${old_expat}/expat.h" [[
/* The declarations of an Expat 2.5.0 without reparse deferral. */
#define XML_MAJOR_VERSION 2
#define XML_MINOR_VERSION 5
#define XML_MICRO_VERSION 0
]])
set(production "-DBASIL_BUILD_SIM=OFF|-DBASIL_CLIENT_PATH=/opt/cray/alps/default/bin/apbasil")

set(rows
  # Relative paths, typed as a user may type them; run from the source
  # directory, where a FILEPATH entry would have made them absolute.
  "BASIL_CLIENT_PATH must be an absolute path: 'apbasil'|-DBASIL_CLIENT_PATH=apbasil"
  "BASIL_CLIENT_PATH must be an absolute path: 'apbasil'|-DBASIL_CLIENT_PATH:FILEPATH=apbasil"
  "BASIL_CLIENT_PATH must be an absolute path: 'bin/apbasil'|-DBASIL_CLIENT_PATH:STRING=bin/apbasil"
  "BASIL_CLIENT_PATH must be an absolute path: '~/apbasil'|-DBASIL_CLIENT_PATH=~/apbasil"
  # A production build: no simulator, no tests, the installation's client.
  "ok|${production}"
  "without basil-sim, BASIL_CLIENT_PATH must name the BASIL client|-DBASIL_BUILD_SIM=OFF"
  "the tests need basil-sim|-DBASIL_BUILD_SIM=OFF|-DBUILD_TESTING=ON|-DBASIL_CLIENT_PATH=/usr/bin/apbasil"
  # An Expat without reparse deferral is refused, or taken with a warning.
  "has no XML_SetReparseDeferralEnabled: upgrade libexpat1-dev|${production}|-DEXPAT_INCLUDE_DIR=${old_expat}"
  "ok:CMake Warning|${production}|-DEXPAT_INCLUDE_DIR=${old_expat}|-DBASIL_ALLOW_OLD_EXPAT=ON")

set(failures 0)
set(n 0)
foreach(row IN LISTS rows)
  string(REPLACE "|" ";" fields "${row}")
  list(POP_FRONT fields expected)
  math(EXPR n "${n} + 1")
  set(build "${WORK}/row${n}")
  file(REMOVE_RECURSE "${build}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S "${SOURCE}" -B "${build}"
            -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX} ${fields}
    WORKING_DIRECTORY "${SOURCE}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  # Line breaks of CMake's message layout must not hide a match.
  string(REGEX REPLACE "[ \n]+" " " flat "${out}")
  set(good FALSE)
  if(expected MATCHES "^ok(:(.*))?$")
    string(FIND "${flat}" "${CMAKE_MATCH_2}" at)
    if(rc EQUAL 0 AND at GREATER -1)
      set(good TRUE)
    endif()
  else()
    string(FIND "${flat}" "${expected}" at)
    if(NOT rc EQUAL 0 AND at GREATER -1)
      set(good TRUE)
    endif()
  endif()
  if(good)
    message(STATUS "ok: ${fields}")
  else()
    message(STATUS "FAILED: ${fields}: expected ${expected}, exit ${rc}:\n${out}")
    math(EXPR failures "${failures} + 1")
  endif()
  file(REMOVE_RECURSE "${build}")
endforeach()
file(REMOVE_RECURSE "${old_expat}")
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} of ${n} configurations judged wrongly")
endif()
