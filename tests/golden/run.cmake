cmake_policy(VERSION 3.25)
# The golden runner: runs one program (basil-status or basil) against
# basil-sim for one case and compares what it prints, byte for byte, with
# the expected files of the case:
#   CASE.out   expected standard output (none: nothing)
#   CASE.err   expected standard error (none: nothing), unless ERR_MATCH
#              gives a regular expression that standard error must match
#   CASE.rc    expected exit status, unless STATUS gives it (else 0)
#   CASE.json  machine description, unless MACHINE names one (optional)
#   CASE.env   extra environment, one VAR=VALUE a line (optional)
# ARGS and ENV are lists joined by "|".  In arguments, the environment and
# expected texts, @DIR@ stands for DIR and @CLIENT@ for the client's path;
# the library's version in a version document is @LIBRARY_VERSION@.  A case
# with SCHEMA also has its output validated by VALIDATOR against that JSON
# Schema.
#
# The program runs under TZ=UTC with the wall clock fixed at CLOCK (epoch
# seconds) by the preloaded CLOCK_LIB, which the client it starts inherits,
# so that the program and basil-sim agree on one "now".
#
# BASIL_UPDATE_GOLDEN=1 in the environment writes what the program printed
# as CASE.out and CASE.err instead (CASE.err only without ERR_MATCH; an
# empty output removes the file, but CASE.out stays where it was), for
# review before they are committed.
#
# Called as: cmake -DPROGRAM=... -DCLIENT=... -DCASE=... -DDIR=...
#   -DCLOCK_LIB=... -DCLOCK=... [-DARGS=a|b] [-DENV=V=x|W=y] [-DMACHINE=file]
#   [-DSTDIN=file] [-DSTATUS=n] [-DERR_MATCH=re] [-DSCHEMA=file -DPYTHON=...
#   -DVALIDATOR=... -DOUT_DIR=...] [-DLIBRARY_VERSION=x.y.z] -P run.cmake
get_filename_component(name "${CASE}" NAME)

set(env_args "TZ=UTC" "LD_PRELOAD=${CLOCK_LIB}" "BASIL_TEST_CLOCK=${CLOCK}")
# GCC's AddressSanitizer runtime is a shared library that wants to be the
# first one loaded; the clock comes before it, and does not instrument.
if("$ENV{ASAN_OPTIONS}" STREQUAL "")
  list(APPEND env_args "ASAN_OPTIONS=verify_asan_link_order=0")
else()
  list(APPEND env_args "ASAN_OPTIONS=$ENV{ASAN_OPTIONS}:verify_asan_link_order=0")
endif()
if(NOT MACHINE AND EXISTS "${CASE}.json")
  set(MACHINE "${CASE}.json")
endif()
if(MACHINE)
  list(APPEND env_args "BASIL_SIM_MACHINE=${MACHINE}")
endif()
string(REPLACE "|" ";" env_list "${ENV}")
if(EXISTS "${CASE}.env")
  file(STRINGS "${CASE}.env" env_lines)
  list(APPEND env_list ${env_lines})
endif()
foreach(line IN LISTS env_list)
  string(REPLACE "@DIR@" "${DIR}" line "${line}")
  list(APPEND env_args "${line}")
endforeach()
string(REPLACE "@DIR@" "${DIR}" ARGS "${ARGS}")
string(REPLACE "@CLIENT@" "${CLIENT}" ARGS "${ARGS}")
string(REPLACE "|" ";" arg_list "${ARGS}")

set(input_args)
if(STDIN)
  set(input_args INPUT_FILE "${STDIN}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env ${env_args} ${PROGRAM} ${arg_list}
                ${input_args}
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)

if(NOT DEFINED STATUS OR STATUS STREQUAL "")
  set(STATUS 0)
  if(EXISTS "${CASE}.rc")
    file(STRINGS "${CASE}.rc" STATUS LIMIT_COUNT 1)
  endif()
endif()
set(expected_out "")
if(EXISTS "${CASE}.out")
  file(READ "${CASE}.out" expected_out)
endif()
set(expected_err "")
if(EXISTS "${CASE}.err")
  file(READ "${CASE}.err" expected_err)
endif()

# What differs from build to build.
set(raw_out "${out}")
string(REPLACE "${CLIENT}" "@CLIENT@" err "${err}")
string(REPLACE "${DIR}" "@DIR@" err "${err}")
if(LIBRARY_VERSION)
  string(REPLACE "\"library_version\": \"${LIBRARY_VERSION}\""
                 "\"library_version\": \"@LIBRARY_VERSION@\"" out "${out}")
  string(REPLACE ",${LIBRARY_VERSION}\n" ",@LIBRARY_VERSION@\n" out "${out}")
endif()

set(matching FALSE)
if(DEFINED ERR_MATCH AND NOT ERR_MATCH STREQUAL "")
  set(matching TRUE)
endif()
if("$ENV{BASIL_UPDATE_GOLDEN}" STREQUAL "1")
  if(NOT out STREQUAL "" OR EXISTS "${CASE}.out")
    file(WRITE "${CASE}.out" "${out}")
  endif()
  if(NOT matching)
    file(REMOVE "${CASE}.err")
    if(NOT err STREQUAL "")
      file(WRITE "${CASE}.err" "${err}")
    endif()
    set(expected_err "${err}")
  endif()
  set(expected_out "${out}")
endif()

set(failed FALSE)
if(NOT "${out}" STREQUAL "${expected_out}")
  message("--- expected stdout:\n${expected_out}--- got:\n${out}---")
  set(failed TRUE)
endif()
if(matching)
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
  set(doc "${OUT_DIR}/${name}.json")
  file(WRITE "${doc}" "${raw_out}")
  execute_process(COMMAND ${PYTHON} ${VALIDATOR} ${SCHEMA} ${doc}
                  RESULT_VARIABLE vrc OUTPUT_VARIABLE vout ERROR_VARIABLE vout)
  if(NOT vrc EQUAL 0)
    message("--- not valid against ${SCHEMA}:\n${vout}")
    set(failed TRUE)
  endif()
endif()
if(failed)
  message(FATAL_ERROR "golden case ${CASE} differs")
endif()
