# Cross-compiling talkery.exe for 64-bit Windows with Debian's mingw-w64 toolchain, POSIX thread
# model (packages g++-mingw-w64-x86-64-posix and mingw-w64-tools). Only the toolchain's own
# headers and libraries are used. Programs are linked statically, so they need no DLL beside them,
# and run under Wine when the build runs them (tests, test discovery).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TALKERY_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TALKERY_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TALKERY_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${TALKERY_MINGW_TRIPLET}-windres)

# Libraries and packages come from the toolchain's own tree (and from prefixes the build names,
# such as the cross-built GoogleTest); programs from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${TALKERY_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows 10 is the oldest system the client is built for; its socket and console calls are used.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
# The C and C++ runtimes and the thread library are linked in: talkery.exe is a single file.
add_link_options(-static -static-libgcc -static-libstdc++)

find_program(TALKERY_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(TALKERY_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TALKERY_WINE})
endif()
