# Installation: the library, the public header velotrix.h (the only header a
# caller needs; nothing else from the source tree), a pkg-config file and a
# CMake package that gives velotrix::velotrix. Both files find the prefix from
# where they were installed, so an install into any prefix
# (cmake --install build --prefix DIR) works.
include(CMakePackageConfigHelpers)

install(TARGETS velotrix EXPORT velotrixTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(FILES link/velotrix.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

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

# pkg-config: the prefix is the folder the file lies in (${pcfiledir}), taken
# back up past the library folder; absolute install folders stay as given.
set(pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE ${pc_dir})
  set(VELOTRIX_PC_PREFIX ${CMAKE_INSTALL_PREFIX})
else()
  file(RELATIVE_PATH up /root/${pc_dir} /root)
  string(REGEX REPLACE "/$" "" up "${up}")
  set(VELOTRIX_PC_PREFIX "\${pcfiledir}/${up}")
endif()
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE ${CMAKE_INSTALL_${kind}})
    set(VELOTRIX_PC_${kind} ${CMAKE_INSTALL_${kind}})
  else()
    set(VELOTRIX_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
configure_file(cmake/velotrix.pc.in ${CMAKE_CURRENT_BINARY_DIR}/velotrix.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/velotrix.pc DESTINATION ${pc_dir})
