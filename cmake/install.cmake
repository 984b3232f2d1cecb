include(CMakePackageConfigHelpers)

set(KALVOR_PUBLIC_HEADERS
  include/kalvor_api.h
  include/kalvor_log.h
  include/kalvor_netlink.h
  include/kalvor_client.h
  include/kalvor_unix.h
  include/kalvor_util.h
  include/kalvor_platform.h
  ${CMAKE_BINARY_DIR}/include/kalvor_config.h)
install(FILES ${KALVOR_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(kalvor_install_targets kalvor)
if(KALVOR_HOST_PLATFORM)
  list(APPEND kalvor_install_targets kalvor_platform)
  set_target_properties(kalvor_platform PROPERTIES EXPORT_NAME platform)
endif()
set_target_properties(kalvor PROPERTIES EXPORT_NAME kalvor)
install(TARGETS ${kalvor_install_targets} EXPORT kalvorTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT kalvorTargets NAMESPACE kalvor:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kalvor)

configure_package_config_file(cmake/kalvorConfig.cmake.in "${CMAKE_BINARY_DIR}/kalvorConfig.cmake"
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kalvor)
write_basic_package_version_file("${CMAKE_BINARY_DIR}/kalvorConfigVersion.cmake" COMPATIBILITY SameMajorVersion)
install(FILES "${CMAKE_BINARY_DIR}/kalvorConfig.cmake" "${CMAKE_BINARY_DIR}/kalvorConfigVersion.cmake"
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kalvor)

if(KALVOR_HOST_PLATFORM)
  set(KALVOR_PC_LIBS "-lkalvor -lkalvor_platform")
else()
  set(KALVOR_PC_LIBS "-lkalvor")
endif()
configure_file(cmake/kalvor.pc.in "${CMAKE_BINARY_DIR}/kalvor.pc" @ONLY)
install(FILES "${CMAKE_BINARY_DIR}/kalvor.pc" DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
