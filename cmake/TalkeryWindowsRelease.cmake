# The Windows release (TALKERY_WINDOWS_RELEASE): talkery.exe, stripped, and a short text on how to
# run it, packed by CPack into talkery-VERSION-windows-x86_64.zip. Nothing else is installed.
target_link_options(talkery PRIVATE -s)

configure_file(${PROJECT_SOURCE_DIR}/client/windows/HOW-TO-RUN.txt
  ${PROJECT_BINARY_DIR}/HOW-TO-RUN.txt @ONLY NEWLINE_STYLE CRLF)
install(TARGETS talkery RUNTIME DESTINATION .)
install(FILES ${PROJECT_BINARY_DIR}/HOW-TO-RUN.txt DESTINATION .)

# What the release check runs on the packed talkery.exe under Wine: the version resource as the
# system reads it (the same calls Explorer's Properties make). Not packed.
add_executable(talkery-show-version ${PROJECT_SOURCE_DIR}/tools/show-version/show_version.cpp)
target_link_libraries(talkery-show-version PRIVATE version)
target_link_options(talkery-show-version PRIVATE -municode)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME talkery)
set(CPACK_PACKAGE_VENDOR "The talkery developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "talkery console chat client")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME talkery-${PROJECT_VERSION}-windows-x86_64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
include(CPack)
