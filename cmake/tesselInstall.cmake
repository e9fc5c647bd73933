# Installation: the library with its SONAME links, the headers, a CMake
# package (find_package(tessel CONFIG) gives tessel::tessel) and a pkg-config
# file.  The tool and its man page install from tools/CMakeLists.txt.
include(CMakePackageConfigHelpers)

set(TESSEL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tessel)

install(TARGETS tessel EXPORT tesselTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
# tessel_c.h declares the one function C callers can use.
install(FILES ${PROJECT_SOURCE_DIR}/include/tessel.h ${PROJECT_SOURCE_DIR}/include/tessel_c.h
  ${PROJECT_BINARY_DIR}/include/tessel_version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT tesselTargets NAMESPACE tessel:: FILE tesselTargets.cmake DESTINATION ${TESSEL_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/tesselConfig.cmake.in
  ${PROJECT_BINARY_DIR}/tesselConfig.cmake INSTALL_DESTINATION ${TESSEL_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tesselConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/tesselConfig.cmake ${PROJECT_BINARY_DIR}/tesselConfigVersion.cmake
  DESTINATION ${TESSEL_CMAKE_DIR})

# tessel.pc is written at install time, so that it names the prefix actually
# installed to (cmake --install --prefix DIR), not the configured one.
install(CODE "
  set(TESSEL_PC_VERSION \"${PROJECT_VERSION}\")
  set(TESSEL_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(TESSEL_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  foreach(dir TESSEL_PC_LIBDIR TESSEL_PC_INCLUDEDIR)
    if(NOT IS_ABSOLUTE \"\${\${dir}}\")
      set(\${dir} \"\\\${prefix}/\${\${dir}}\")
    endif()
  endforeach()
  configure_file(\"${PROJECT_SOURCE_DIR}/cmake/tessel.pc.in\" \"${PROJECT_BINARY_DIR}/pkgconfig/tessel.pc\" @ONLY)
  file(INSTALL \"${PROJECT_BINARY_DIR}/pkgconfig/tessel.pc\"
    DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\")
")
