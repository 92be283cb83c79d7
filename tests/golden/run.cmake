cmake_policy(VERSION 3.25)
# Runs basil-status against basil-sim for one golden case and compares what
# it prints, byte for byte, with the expected files beside the case:
#   NAME.json  machine description (optional)
#   NAME.env   extra environment, one VAR=VALUE a line (optional; the text
#              @DIR@ stands for this folder)
#   NAME.out   expected standard output
#   NAME.err   expected standard error (optional; empty when absent)
#   NAME.rc    expected exit status (optional; 0 when absent)
# The client's path stands as @CLIENT@ in NAME.err.
# Called as: cmake -DSTATUS=... -DCLIENT=... -DCASE=<dir>/<name> -P run.cmake
get_filename_component(dir "${CASE}" DIRECTORY)
set(env_args "TZ=UTC")
if(EXISTS "${CASE}.json")
  list(APPEND env_args "BASIL_SIM_MACHINE=${CASE}.json")
endif()
if(EXISTS "${CASE}.env")
  file(STRINGS "${CASE}.env" lines)
  foreach(line IN LISTS lines)
    string(REPLACE "@DIR@" "${dir}" line "${line}")
    list(APPEND env_args "${line}")
  endforeach()
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -E env ${env_args} ${STATUS}
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)

set(expected_rc 0)
if(EXISTS "${CASE}.rc")
  file(STRINGS "${CASE}.rc" expected_rc LIMIT_COUNT 1)
endif()
file(READ "${CASE}.out" expected_out)
set(expected_err "")
if(EXISTS "${CASE}.err")
  file(READ "${CASE}.err" expected_err)
endif()

# The client's path differs from build to build.
string(REPLACE "${CLIENT}" "@CLIENT@" err "${err}")

set(failed FALSE)
if(NOT "${out}" STREQUAL "${expected_out}")
  message("--- expected stdout:\n${expected_out}--- got:\n${out}---")
  set(failed TRUE)
endif()
if(NOT "${err}" STREQUAL "${expected_err}")
  message("--- expected stderr:\n${expected_err}--- got:\n${err}---")
  set(failed TRUE)
endif()
if(NOT "${rc}" STREQUAL "${expected_rc}")
  message("--- expected exit status ${expected_rc}, got ${rc}")
  set(failed TRUE)
endif()
if(failed)
  message(FATAL_ERROR "golden case ${CASE} differs")
endif()
