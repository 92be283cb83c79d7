# Installation: the programs, the library (static, and shared on request),
# the header, a pkg-config file, a CMake package and the manual pages; and a
# Debian package of all of it through CPack.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS basil-status basil-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS ${BASIL_INSTALLED_LIBRARIES} EXPORT basilTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES include/basil.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
foreach(page basil-status.1 basil-sim.1)
  configure_file(man/${page}.in ${CMAKE_BINARY_DIR}/man/${page} @ONLY)
endforeach()
install(FILES ${CMAKE_BINARY_DIR}/man/basil-status.1 ${CMAKE_BINARY_DIR}/man/basil-sim.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# libbasil(3) quotes the example program the tests build, escaped for roff.
file(READ ${PROJECT_SOURCE_DIR}/tests/example/basil_example.c BASIL_EXAMPLE)
string(REPLACE "\\" "\\e" BASIL_EXAMPLE "${BASIL_EXAMPLE}")
string(REGEX REPLACE "\n([.'])" "\n\\\\&\\1" BASIL_EXAMPLE "${BASIL_EXAMPLE}")
string(REGEX REPLACE "\n$" "" BASIL_EXAMPLE "${BASIL_EXAMPLE}")
configure_file(man/libbasil.3.in ${CMAKE_BINARY_DIR}/man/libbasil.3 @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/tests/example/basil_example.c)
install(FILES ${CMAKE_BINARY_DIR}/man/libbasil.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)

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
# install with --prefix elsewhere than configured still works.
file(RELATIVE_PATH BASIL_PC_TO_PREFIX
     /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(cmake/basil.pc.in ${CMAKE_BINARY_DIR}/basil.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/basil.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME basil)
set(CPACK_PACKAGE_VENDOR "basil developers")
set(CPACK_PACKAGE_CONTACT "basil developers <basil@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "status tool and client library for the ALPS BASIL protocol")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libexpat1 (>= 2.2), libsqlite3-0, libstdc++6")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "libexpat1-dev, pkg-config")
include(CPack)
