# Install rules and the CMake package `talkery`.
#
#   cmake --install build --prefix /opt/talkery
#
# puts the public headers of base/, wire/ and remote/ under include/, their static libraries under
# lib/, the programs under bin/, and a package configuration under lib/cmake/talkery, so that
# another project writes
#
#   find_package(talkery 1.0 CONFIG REQUIRED)
#   target_link_libraries(app PRIVATE talkery::wire)    # or talkery::remote; talkery::base follows
#
# Only the headers a user of a library needs are installed; the decoder's internals stay out.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The headers need C++23, also in a project that uses them.
target_compile_features(talkery_base INTERFACE cxx_std_23)

foreach(lib IN ITEMS base wire remote)
  set_target_properties(talkery_${lib} PROPERTIES EXPORT_NAME ${lib})
endforeach()

# Each library's public headers are its HEADERS file set (its CMakeLists.txt lists them); installed
# under include/ with the same paths, base/, wire/ and remote/, that the tree includes them by.
install(TARGETS talkery_base talkery_wire talkery_remote EXPORT talkeryTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS talkery talkery-dump RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET talkery-server)  # the server is built for POSIX systems only
  install(TARGETS talkery-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # Its systemd unit, naming the program where this install puts it (the prefix is known only
  # then: cmake --install --prefix).
  set(TALKERY_SYSTEMD_UNIT_DIR lib/systemd/system CACHE STRING
    "Where cmake --install puts talkery-server.service, under the prefix")
  install(CODE "
    set(TALKERY_SERVER_PATH \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/talkery-server\")
    configure_file(\"${PROJECT_SOURCE_DIR}/server/systemd/talkery-server.service.in\"
      \"${PROJECT_BINARY_DIR}/talkery-server.service\" @ONLY)")
  install(FILES ${PROJECT_BINARY_DIR}/talkery-server.service
    DESTINATION ${TALKERY_SYSTEMD_UNIT_DIR})
endif()

set(TALKERY_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/talkery)
install(EXPORT talkeryTargets NAMESPACE talkery:: DESTINATION ${TALKERY_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/talkeryConfig.cmake.in
  ${PROJECT_BINARY_DIR}/talkeryConfig.cmake INSTALL_DESTINATION ${TALKERY_CMAKE_DIR})
# find_package(talkery 1.0 CONFIG): a later 1.x serves a project that asks for 1.0.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/talkeryConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/talkeryConfig.cmake ${PROJECT_BINARY_DIR}/talkeryConfigVersion.cmake
  DESTINATION ${TALKERY_CMAKE_DIR})
