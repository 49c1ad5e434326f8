# Which folders each target may include from.
#
# Every file is included by its path from the source root: "wire/stream_encoder.h",
# "client/line_reader.h". The source root itself is never an include directory: each folder gets
# an include root of its own in the build tree that holds only that folder (a link to it), and a
# target names the folders it includes from. A library's folder comes with the library to every
# target that links it, so an include of a header of a library a target does not link fails to
# compile.

# Sets `out` to the include root that holds `folder` (a path from the source root) alone.
function(talkery_folder_root out folder)
  string(MAKE_C_IDENTIFIER ${folder} id)
  set(root ${PROJECT_BINARY_DIR}/include-roots/${id})
  if(NOT EXISTS ${root}/${folder})
    get_filename_component(parent ${root}/${folder} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${root}/${folder} SYMBOLIC)
  endif()
  set(${out} ${root} PARENT_SCOPE)
endfunction()

# talkery_folder(TARGET SCOPE FOLDER...): TARGET includes from each FOLDER; SCOPE as for
# target_include_directories (PUBLIC: so do the targets that link it).
function(talkery_folder target scope)
  foreach(folder IN LISTS ARGN)
    talkery_folder_root(root ${folder})
    target_include_directories(${target} ${scope} $<BUILD_INTERFACE:${root}>)
  endforeach()
endfunction()

# talkery_library_headers(TARGET FOLDER PUBLIC header... [PRIVATE header...]): the library's own
# folder, its public headers in the file set that is installed, and the rest (internals, headers
# of one platform) in a private file set that is not. The folder comes with the library to every
# target that links it, as it does from the include directory of an installed tree.
function(talkery_library_headers target folder)
  cmake_parse_arguments(ARG "" "" "PUBLIC;PRIVATE" ${ARGN})
  talkery_folder_root(root ${folder})
  list(TRANSFORM ARG_PUBLIC PREPEND ${root}/${folder}/)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_sources(${target} INTERFACE FILE_SET HEADERS BASE_DIRS ${root} FILES ${ARG_PUBLIC})
  else()
    target_sources(${target} PUBLIC FILE_SET HEADERS BASE_DIRS ${root} FILES ${ARG_PUBLIC})
    if(ARG_PRIVATE)
      list(TRANSFORM ARG_PRIVATE PREPEND ${root}/${folder}/)
      target_sources(${target} PRIVATE FILE_SET internal TYPE HEADERS BASE_DIRS ${root}
                     FILES ${ARG_PRIVATE})
    endif()
  endif()
endfunction()
