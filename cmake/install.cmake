# SPDX-License-Identifier: MIT
# Installation: the programs, the library (static, and shared on request),
# the header, a pkg-config file, a CMake package and the manual pages.  The
# Debian and RPM packages (debian/, rpm/) split what this installs.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS basil-status RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(BASIL_BUILD_SIM)
  install(TARGETS basil-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(TARGETS ${BASIL_INSTALLED_LIBRARIES} EXPORT basilTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES include/basil.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# libbasil(3) quotes the example program the tests build, escaped for roff.
file(READ ${PROJECT_SOURCE_DIR}/tests/example/basil_example.c BASIL_EXAMPLE)
string(REPLACE "\\" "\\e" BASIL_EXAMPLE "${BASIL_EXAMPLE}")
string(REGEX REPLACE "\n([.'])" "\n\\\\&\\1" BASIL_EXAMPLE "${BASIL_EXAMPLE}")
string(REGEX REPLACE "\n$" "" BASIL_EXAMPLE "${BASIL_EXAMPLE}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/tests/example/basil_example.c)

# The manual pages of what this build makes; NAME.SECTION comes from
# man/NAME.SECTION.in when that exists.
set(basil_man_pages basil-status.1 libbasil.3)
if(BASIL_BUILD_SIM)
  list(APPEND basil_man_pages basil-sim.1)
endif()
foreach(page IN LISTS basil_man_pages)
  if(NOT EXISTS ${PROJECT_SOURCE_DIR}/man/${page}.in)
    continue()
  endif()
  string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${page})
  configure_file(man/${page}.in ${CMAKE_BINARY_DIR}/man/${page} @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/man/${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()

set(BASIL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/basil)
install(EXPORT basilTargets NAMESPACE basil:: DESTINATION ${BASIL_CMAKE_DIR})
configure_package_config_file(cmake/basilConfig.cmake.in
  ${CMAKE_BINARY_DIR}/basilConfig.cmake INSTALL_DESTINATION ${BASIL_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/basilConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/basilConfig.cmake
              ${CMAKE_BINARY_DIR}/basilConfigVersion.cmake
        DESTINATION ${BASIL_CMAKE_DIR})

# The pkg-config file finds the prefix from where it lies, so that an
# install with --prefix elsewhere than configured still works.  With the
# shared library beside the static one, plain --libs links the shared one,
# which brings its own dependencies, and --static adds what the static one
# needs; without it, both give what the static library needs.
file(RELATIVE_PATH BASIL_PC_TO_PREFIX
     /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
if(BASIL_BUILD_SHARED)
  set(BASIL_PC_REQUIRES "Requires.private: expat")
  set(BASIL_PC_LIBS "Libs: -L\${libdir} -lbasil\nLibs.private: -lstdc++")
else()
  set(BASIL_PC_REQUIRES "Requires: expat")
  set(BASIL_PC_LIBS "Libs: -L\${libdir} -lbasil -lstdc++")
endif()
configure_file(cmake/basil.pc.in ${CMAKE_BINARY_DIR}/basil.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/basil.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
