# SPDX-License-Identifier: Apache-2.0
include(CMakePackageConfigHelpers)

set(KALVOR_PUBLIC_HEADERS
  include/kalvor_api.h
  include/kalvor_log.h
  include/kalvor_netlink.h
  include/kalvor_client.h
  include/kalvor_unix.h
  include/kalvor_util.h
  include/kalvor_platform.h
  ${CMAKE_BINARY_DIR}/include/kalvor_config.h
  ${CMAKE_BINARY_DIR}/include/kalvor_version.h)
# A folder of their own: kalvor_config.h and kalvor_platform.h are generic
# names in /usr/include. Consumers get -I.../include/kalvor, so their
# #include "kalvor_client.h" keeps working.
install(FILES ${KALVOR_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kalvor)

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
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kalvor)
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
# The .pc file finds the prefix from its own folder, so that a DESTDIR or a
# relocated prefix works, for a libdir of any depth (lib/x86_64-linux-gnu).
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(KALVOR_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(KALVOR_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  file(RELATIVE_PATH kalvor_pc_up "/p/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/p")
  string(REGEX REPLACE "/$" "" kalvor_pc_up "${kalvor_pc_up}")
  set(KALVOR_PC_PREFIX "\${pcfiledir}/${kalvor_pc_up}")
  set(KALVOR_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(KALVOR_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(KALVOR_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(cmake/kalvor.pc.in "${CMAKE_BINARY_DIR}/kalvor.pc" @ONLY)
install(FILES "${CMAKE_BINARY_DIR}/kalvor.pc" DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The tools' documentation: man pages, bash completion, and the JSON fields
# that their help texts point at.
if(KALVOR_BUILD_TOOLS)
  install(FILES docs/man/kalvorctl.1 docs/man/kalvor-simd.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES docs/completion/kalvorctl docs/completion/kalvor-simd
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions)
  install(FILES docs/json.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()
