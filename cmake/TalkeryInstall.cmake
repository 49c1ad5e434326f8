# Install rules and the CMake package `talkery`.
#
#   cmake --install build --prefix /opt/talkery
#
# puts the public headers of base/, wire/ and remote/ under include/, their static libraries under
# lib/, the programs under bin/, and a package configuration under lib/cmake/talkery, so that
# another project writes
#
#   find_package(talkery CONFIG REQUIRED)
#   target_link_libraries(app PRIVATE talkery::wire)    # or talkery::remote; talkery::base follows
#
# Only the headers a user of a library needs are installed; the decoder's internals stay out.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TALKERY_PUBLIC_HEADERS_base
  bounded_queue.h error.h result.h system_message.h trim.h utf8.h)
set(TALKERY_PUBLIC_HEADERS_wire
  byte_io.h decoder_limits.h errors.h integer_forms.h local_type.h message_prefix.h
  predefined_types.h record.h span_source.h stream_decoder.h stream_encoder.h type_definition.h
  type_registry.h value.h vector_sink.h)
set(TALKERY_PUBLIC_HEADERS_remote
  buffered_writer.h call_client.h call_codec.h call_headers.h connection.h native_socket.h socket_address.h
  stream_call_codec.h tcp_connection.h tcp_dial.h tcp_resolve.h)

# The headers need C++23, also in a project that uses them.
target_compile_features(talkery_base INTERFACE cxx_std_23)

foreach(lib IN ITEMS base wire remote)
  # Inside this tree every file is included by folder from the source root; installed, from the
  # include directory, with the same paths.
  target_include_directories(talkery_${lib} INTERFACE
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  set_target_properties(talkery_${lib} PROPERTIES EXPORT_NAME ${lib})
  list(TRANSFORM TALKERY_PUBLIC_HEADERS_${lib} PREPEND ${lib}/ OUTPUT_VARIABLE headers)
  install(FILES ${headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${lib})
endforeach()

install(TARGETS talkery_base talkery_wire talkery_remote EXPORT talkeryTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS talkery talkery-dump RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET talkery-server)  # the server is built for POSIX systems only
  install(TARGETS talkery-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

set(TALKERY_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/talkery)
install(EXPORT talkeryTargets NAMESPACE talkery:: DESTINATION ${TALKERY_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/talkeryConfig.cmake.in
  ${PROJECT_BINARY_DIR}/talkeryConfig.cmake INSTALL_DESTINATION ${TALKERY_CMAKE_DIR})
install(FILES ${PROJECT_BINARY_DIR}/talkeryConfig.cmake DESTINATION ${TALKERY_CMAKE_DIR})
