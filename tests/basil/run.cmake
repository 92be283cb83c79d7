cmake_policy(VERSION 3.25)
# Runs basil for one case of the table in CMakeLists.txt and compares what it
# prints with the expected files:
#   cases/NAME.out  expected standard output (a case without one must print
#                   nothing there)
#   cases/NAME.err  expected standard error (empty when absent), unless the
#                   case gives ERR_MATCH, a regular expression standard error
#                   must match
# A case with SCHEMA also has its output validated against that JSON Schema
# by an independent validator.  The client's path stands as @CLIENT@ and
# this folder as @DIR@ in expected texts, arguments and the environment; the
# library's version in a version document as @LIBRARY_VERSION@.
# Called as: cmake -DBASIL=... -DCLIENT=... -DDIR=... -DNAME=... -DOUT_DIR=...
#   [-DARGS=a|b|c] [-DMACHINE=file] [-DENV=V=x|W=y] [-DSTDIN=file]
#   [-DSTATUS=n] [-DERR_MATCH=re] [-DSCHEMA=file] -P run.cmake
set(env_args "TZ=UTC")
if(MACHINE)
  list(APPEND env_args "BASIL_SIM_MACHINE=${DIR}/${MACHINE}")
endif()
string(REPLACE "|" ";" env_list "${ENV}")
foreach(line IN LISTS env_list)
  string(REPLACE "@DIR@" "${DIR}" line "${line}")
  list(APPEND env_args "${line}")
endforeach()
string(REPLACE "@DIR@" "${DIR}" ARGS "${ARGS}")
string(REPLACE "@CLIENT@" "${CLIENT}" ARGS "${ARGS}")
string(REPLACE "|" ";" arg_list "${ARGS}")

set(input_args)
if(STDIN)
  set(input_args INPUT_FILE "${DIR}/${STDIN}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env ${env_args} ${BASIL} ${arg_list}
                ${input_args}
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)

if(NOT DEFINED STATUS OR STATUS STREQUAL "")
  set(STATUS 0)
endif()
set(expected_out "")
if(EXISTS "${DIR}/cases/${NAME}.out")
  file(READ "${DIR}/cases/${NAME}.out" expected_out)
endif()
set(expected_err "")
if(EXISTS "${DIR}/cases/${NAME}.err")
  file(READ "${DIR}/cases/${NAME}.err" expected_err)
endif()
string(REPLACE "${CLIENT}" "@CLIENT@" err "${err}")
# The library's version in a version document.
set(raw_out "${out}")
string(REPLACE "\"library_version\": \"${LIBRARY_VERSION}\"" "\"library_version\": \"@LIBRARY_VERSION@\"" out "${out}")
string(REPLACE ",${LIBRARY_VERSION}\n" ",@LIBRARY_VERSION@\n" out "${out}")
string(REPLACE "${DIR}" "@DIR@" err "${err}")

# BASIL_UPDATE_GOLDEN=1 in the environment writes what the program printed
# as the expected files instead, for review before they are committed.
if("$ENV{BASIL_UPDATE_GOLDEN}" STREQUAL "1")
  file(REMOVE "${DIR}/cases/${NAME}.out" "${DIR}/cases/${NAME}.err")
  if(NOT out STREQUAL "")
    file(WRITE "${DIR}/cases/${NAME}.out" "${out}")
  endif()
  if(NOT err STREQUAL "" AND (NOT DEFINED ERR_MATCH OR ERR_MATCH STREQUAL ""))
    file(WRITE "${DIR}/cases/${NAME}.err" "${err}")
  endif()
  set(expected_out "${out}")
  set(expected_err "${err}")
endif()

set(failed FALSE)
if(NOT "${out}" STREQUAL "${expected_out}")
  message("--- expected stdout:\n${expected_out}--- got:\n${out}---")
  set(failed TRUE)
endif()
if(DEFINED ERR_MATCH AND NOT ERR_MATCH STREQUAL "")
  if(NOT "${err}" MATCHES "${ERR_MATCH}")
    message("--- stderr does not match '${ERR_MATCH}':\n${err}---")
    set(failed TRUE)
  endif()
elseif(NOT "${err}" STREQUAL "${expected_err}")
  message("--- expected stderr:\n${expected_err}--- got:\n${err}---")
  set(failed TRUE)
endif()
if(NOT "${rc}" STREQUAL "${STATUS}")
  message("--- expected exit status ${STATUS}, got ${rc}")
  set(failed TRUE)
endif()
if(SCHEMA)
  set(doc "${OUT_DIR}/${NAME}.json")
  file(WRITE "${doc}" "${raw_out}")
  execute_process(COMMAND ${PYTHON} ${DIR}/validate.py ${DIR}/../../basil/schemas/${SCHEMA} ${doc}
                  RESULT_VARIABLE vrc OUTPUT_VARIABLE vout ERROR_VARIABLE vout)
  if(NOT vrc EQUAL 0)
    message("--- not valid against ${SCHEMA}:\n${vout}")
    set(failed TRUE)
  endif()
endif()
if(failed)
  message(FATAL_ERROR "case ${NAME} differs")
endif()
