# SPDX-License-Identifier: MIT
# Expat, which must defer the reparsing of a token cut across many reads:
# without that (before Expat 2.6.0, and in distribution builds without the
# backport) a long token fed in small reads costs quadratic time.
find_package(EXPAT REQUIRED)

option(BASIL_ALLOW_OLD_EXPAT "accept an Expat without reparse deferral" OFF)

include(CheckSymbolExists)
include(CMakePushCheckState)
cmake_push_check_state(RESET)
set(CMAKE_REQUIRED_LIBRARIES EXPAT::EXPAT)
set(CMAKE_REQUIRED_QUIET ON)
# Checked at every configure, so that an upgrade is seen in an old build.
unset(BASIL_EXPAT_HAS_REPARSE_DEFERRAL CACHE)
check_symbol_exists(XML_SetReparseDeferralEnabled expat.h BASIL_EXPAT_HAS_REPARSE_DEFERRAL)
cmake_pop_check_state()

message(STATUS "Expat ${EXPAT_VERSION_STRING} (${EXPAT_INCLUDE_DIRS}), "
               "reparse deferral: ${BASIL_EXPAT_HAS_REPARSE_DEFERRAL}")
if(NOT BASIL_EXPAT_HAS_REPARSE_DEFERRAL)
  set(expat_advice "upgrade libexpat1-dev (and libexpat1) to the distribution's "
                   "current version, or build Expat 2.6.0 or later")
  if(BASIL_ALLOW_OLD_EXPAT)
    message(WARNING "Expat ${EXPAT_VERSION_STRING} has no XML_SetReparseDeferralEnabled: "
                    "long tokens in small reads cost quadratic time; ${expat_advice}")
  else()
    message(FATAL_ERROR "Expat ${EXPAT_VERSION_STRING} has no XML_SetReparseDeferralEnabled: "
                        "${expat_advice} (or configure with -DBASIL_ALLOW_OLD_EXPAT=ON "
                        "to build with it anyway)")
  endif()
endif()
