# What `cmake --install` puts on a machine: the public headers, libvelk.so
# (with its SONAME and version) and libvelk.a when built, the velk tool, the
# man pages, a CMake package (find_package(velk) gives velk::velk, and
# velk::velk_static when built) and velk.pc for pkg-config.
include(CMakePackageConfigHelpers)

set(VELK_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/velk)
set(velk_install_targets velk)
if(VELK_STATIC)
  list(APPEND velk_install_targets velk_static)
endif()

install(TARGETS ${velk_install_targets} EXPORT velkTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/velk.h ${VELK_GENERATED_INCLUDE}/velk_version.h
  ${VELK_GENERATED_INCLUDE}/velk_errors.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS velk_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
file(GLOB velk_man_pages ${PROJECT_SOURCE_DIR}/docs/man/*.[1-8])
foreach(page ${velk_man_pages})
  string(REGEX MATCH "[1-8]$" section ${page})
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/velk)

install(EXPORT velkTargets NAMESPACE velk:: DESTINATION ${VELK_INSTALL_CMAKEDIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/velkConfig.cmake.in
  ${PROJECT_BINARY_DIR}/velkConfig.cmake INSTALL_DESTINATION ${VELK_INSTALL_CMAKEDIR})
# Before 1.0 a minor release may change the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/velkConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/velkConfig.cmake ${PROJECT_BINARY_DIR}/velkConfigVersion.cmake
  DESTINATION ${VELK_INSTALL_CMAKEDIR})

# velk.pc: -lvelk links the shared library; `pkg-config --static` adds what
# libvelk.a needs.
if(VELK_REMOTE)
  set(VELK_PC_REQUIRES_PRIVATE "libssl libcrypto")
else()
  set(VELK_PC_REQUIRES_PRIVATE "")
endif()
# The prefix is found from the .pc file's own place, so that an install with
# `cmake --install --prefix DIR` finds its own files.
file(RELATIVE_PATH VELK_PC_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" VELK_PC_PREFIX "${VELK_PC_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/velk.pc.in ${PROJECT_BINARY_DIR}/velk.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/velk.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
