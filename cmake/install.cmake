# SPDX-License-Identifier: Apache-2.0
include(CMakePackageConfigHelpers)

set(KALVOR_PUBLIC_HEADERS
  include/kalvor_api.h
  include/kalvor_log.h
  include/kalvor_netlink.h
  include/kalvor_client.h
  include/kalvor_unix.h
  include/kalvor_util.h
  ${CMAKE_BINARY_DIR}/include/kalvor_config.h
  ${CMAKE_BINARY_DIR}/include/kalvor_version.h)
if(KALVOR_HOST_PLATFORM)
  list(APPEND KALVOR_PUBLIC_HEADERS include/kalvor_host.h)
endif()
# A folder of their own: kalvor_config.h is a generic name in /usr/include. Consumers get -I.../include/kalvor, so their
# #include "kalvor_client.h" keeps working.
install(FILES ${KALVOR_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kalvor)

set_target_properties(kalvor PROPERTIES EXPORT_NAME kalvor)
install(TARGETS kalvor EXPORT kalvorTargets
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

# What a static or --no-as-needed link of a program needs besides
# libkalvor.so: on a device, the platform libraries that it names itself
# (as -L/-l for a path), and the pkg-config modules that provide them.
set(KALVOR_PC_LIBS_PRIVATE "-lpthread")
set(KALVOR_PC_REQUIRES_PRIVATE "")
if(NOT KALVOR_HOST_PLATFORM)
  foreach(lib ${KALVOR_DEVICE_PLATFORM_LIBS})
    if(lib MATCHES "^-")
      string(APPEND KALVOR_PC_LIBS_PRIVATE " ${lib}")
    elseif(IS_ABSOLUTE "${lib}")
      get_filename_component(lib_dir "${lib}" DIRECTORY)
      get_filename_component(lib_name "${lib}" NAME_WE)
      string(REGEX REPLACE "^lib" "" lib_name "${lib_name}")
      string(APPEND KALVOR_PC_LIBS_PRIVATE " -L${lib_dir} -l${lib_name}")
    else()
      string(APPEND KALVOR_PC_LIBS_PRIVATE " -l${lib}")
    endif()
  endforeach()
  set(KALVOR_DEVICE_PLATFORM_PC_MODULES "" CACHE STRING
    "pkg-config modules of the device's platform libraries, for the .pc file's Requires.private")
  string(REPLACE ";" " " KALVOR_PC_REQUIRES_PRIVATE "${KALVOR_DEVICE_PLATFORM_PC_MODULES}")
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

# The licence, beside the library's documentation (a distribution's package
# carries it in its own copyright file instead).
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The tools' documentation: man pages, bash completion, and the JSON fields
# that their help texts point at.
if(KALVOR_BUILD_TOOLS)
  install(FILES docs/man/kalvorctl.1 docs/man/kalvor-simd.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES docs/completion/kalvorctl docs/completion/kalvor-simd
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions)
  install(FILES docs/json.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()
