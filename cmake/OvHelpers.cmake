# ov_glob_sources(<var> <dir>...): every .cpp/.h/.qrc directly in the given folders.
# A folder that globs its sources has its automoc steps follow them (below).
function(ov_glob_sources out)
  set(files)
  foreach(dir ${ARGN})
    file(GLOB found CONFIGURE_DEPENDS
      ${dir}/*.cpp ${dir}/*.c ${dir}/*.h ${dir}/*.qrc)
    list(APPEND files ${found})
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
  ov_autogen_follows_sources()
endfunction()

# ov_autogen_follows_sources(): at the end of the current folder's
# CMakeLists.txt, makes the automoc step of each of its targets run again
# whenever the folder's list of sources changes.
#
# The sources come from globs: a header that arrives with a pull re-runs the
# configuration, which adds it to its target. But automoc's own dependencies
# are the files it scanned last time plus the folder's CMake list files, so it
# would not run and the new header would get no moc code (the link then fails
# on a missing vtable). The folder therefore includes a listing of its
# targets' sources, rewritten only when that list changes: as one of the
# folder's list files it is a dependency of every automoc step there.
function(ov_autogen_follows_sources)
  get_property(deferred DIRECTORY PROPERTY OV_AUTOGEN_FOLLOWS_SOURCES)
  if(NOT deferred)
    set_property(DIRECTORY PROPERTY OV_AUTOGEN_FOLLOWS_SOURCES ON)
    cmake_language(DEFER CALL _ov_write_source_listing)
  endif()
endfunction()

function(_ov_write_source_listing)
  set(listing "# Sources of this folder's targets; written by the configuration.\n")
  get_property(targets DIRECTORY PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    foreach(source ${sources})
      string(APPEND listing "# ${target}: ${source}\n")
    endforeach()
  endforeach()
  set(file ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/ov_sources.cmake)
  file(CONFIGURE OUTPUT ${file} CONTENT "${listing}" @ONLY)
  include(${file})
endfunction()

# ov_add_test_folder(<name> <dir> [LIBS ...]): one GoogleTest program for a test folder.
# Every .cpp in the folder is part of it; tests/support provides main() with a
# QCoreApplication and the shared fixtures.
function(ov_add_test_folder name dir)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  ov_glob_sources(srcs ${dir})
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ov_test_support ${ARG_LIBS})
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300)
endfunction()

# ov_add_program(<name>): the program <name> from <name>/main.cpp, over the
# static library <name>_lib of every other source in the folder (an interface
# library while there is none), so that tests can link what the program runs.
function(ov_add_program name)
  ov_glob_sources(srcs ${CMAKE_CURRENT_SOURCE_DIR})
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  if(srcs)
    add_library(${name}_lib STATIC ${srcs})
    # As common: its messages name their source file.
    target_compile_definitions(${name}_lib PRIVATE QT_MESSAGELOGCONTEXT)
    target_include_directories(${name}_lib PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${name}_lib PUBLIC common)
  else()
    add_library(${name}_lib INTERFACE)
    target_include_directories(${name}_lib INTERFACE ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${name}_lib INTERFACE common)
  endif()
  add_executable(${name} main.cpp)
  target_link_libraries(${name} PRIVATE ${name}_lib)
endfunction()
