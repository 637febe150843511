# ov_glob_sources(<var> <dir>...): every .cpp/.h/.qrc directly in the given folders.
function(ov_glob_sources out)
  set(files)
  foreach(dir ${ARGN})
    file(GLOB found CONFIGURE_DEPENDS
      ${dir}/*.cpp ${dir}/*.c ${dir}/*.h ${dir}/*.qrc)
    list(APPEND files ${found})
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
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
