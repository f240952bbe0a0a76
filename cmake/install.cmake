# Installation: the library, the public header (as velotrix.h), the module
# headers under include/velotrix/<folder>/, a pkg-config file and a CMake
# package that gives velotrix::velotrix.
include(CMakePackageConfigHelpers)

install(TARGETS velotrix EXPORT velotrixTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(FILES link/velotrix.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
foreach(dir IN LISTS VELOTRIX_SOURCE_DIRS)
  install(DIRECTORY ${dir}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/velotrix/${dir}
          OPTIONAL FILES_MATCHING PATTERN "*.h")
endforeach()

install(EXPORT velotrixTargets NAMESPACE velotrix::
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/velotrix)
configure_package_config_file(cmake/velotrixConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/velotrixConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/velotrix)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/velotrixConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/velotrixConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/velotrixConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/velotrix)

configure_file(cmake/velotrix.pc.in ${CMAKE_CURRENT_BINARY_DIR}/velotrix.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/velotrix.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
