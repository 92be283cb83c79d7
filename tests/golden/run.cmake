cmake_policy(VERSION 3.25)
# Runs basil-status against basil-sim for one golden case and compares what
# it prints, byte for byte, with the expected files beside the case:
#   NAME.json  machine description (optional)
#   NAME.env   extra environment, one VAR=VALUE a line (optional; the text
#              @DIR@ stands for this folder)
#   NAME.out   expected standard output
#   NAME.err   expected standard error (optional; empty when absent)
#   NAME.rc    expected exit status (optional; 0 when absent)
# The client's path stands as @CLIENT@ in NAME.err, and the run's clock
# reading as @NOW@ in NAME.out, in the report's form for a time of the same
# day under TZ=UTC (" 9:42 am").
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

# basil-status and basil-sim each read the clock, and the expected output
# rests on both readings lying in one minute (and so on one day): a run
# that began in one minute and ended in another is run again.
foreach(attempt RANGE 1 5)
  string(TIMESTAMP before "%s" UTC)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${env_args} ${STATUS}
                  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
  string(TIMESTAMP after "%s" UTC)
  math(EXPR before_minute "${before} / 60")
  math(EXPR after_minute "${after} / 60")
  if(before_minute EQUAL after_minute)
    break()
  endif()
endforeach()

# The clock reading as format_time prints a time of the same day.
math(EXPR hour "${before} % 86400 / 3600")
math(EXPR minute "${before} % 3600 / 60")
set(half "am")
if(hour GREATER_EQUAL 12)
  set(half "pm")
endif()
math(EXPR hour "(${hour} + 11) % 12 + 1")
if(hour LESS 10)
  set(hour " ${hour}")
endif()
if(minute LESS 10)
  set(minute "0${minute}")
endif()
set(now_text "${hour}:${minute} ${half}")

set(expected_rc 0)
if(EXISTS "${CASE}.rc")
  file(STRINGS "${CASE}.rc" expected_rc LIMIT_COUNT 1)
endif()
file(READ "${CASE}.out" expected_out)
string(REPLACE "@NOW@" "${now_text}" expected_out "${expected_out}")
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
