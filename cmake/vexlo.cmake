# Build helpers shared by the top-level CMakeLists.

function(vexlo_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # g++ 12 reports false -Wrestrict errors inside std::string concatenation at -O3.
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
endfunction()

# A program built from one entry file, only when that file exists yet.
function(vexlo_program name entry)
  if(EXISTS ${CMAKE_SOURCE_DIR}/${entry})
    add_executable(${name} ${entry})
    target_link_libraries(${name} PRIVATE vexlo)
    vexlo_warnings(${name})
  endif()
endfunction()

# Every folder under tests/ that holds *_test.cpp files becomes one GoogleTest program named
# after its path (tests/common/buf -> test_common_buf). Other .cpp files in the folder are
# fixtures linked into that program; tests/support/*.cpp is linked into every one.
function(vexlo_test_tree root)
  file(GLOB_RECURSE all_tests CONFIGURE_DEPENDS ${root}/*_test.cpp)
  file(GLOB support CONFIGURE_DEPENDS ${root}/support/*.cpp)
  set(dirs "")
  foreach(t ${all_tests})
    get_filename_component(d ${t} DIRECTORY)
    list(APPEND dirs ${d})
  endforeach()
  list(REMOVE_DUPLICATES dirs)
  foreach(d ${dirs})
    file(RELATIVE_PATH rel ${root} ${d})
    string(REPLACE "/" "_" name "test_${rel}")
    file(GLOB srcs CONFIGURE_DEPENDS ${d}/*.cpp)
    add_executable(${name} ${srcs} ${support})
    target_include_directories(${name} PRIVATE ${root})
    target_link_libraries(${name} PRIVATE vexlo GTest::gtest GTest::gtest_main GTest::gmock)
    target_compile_definitions(${name} PRIVATE VEXLO_BUILD_DIR="${CMAKE_BINARY_DIR}" VEXLO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    vexlo_warnings(${name})
    # Suites named *Inside run only inside a network namespace that another test sets up.
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "-*Inside.*" PROPERTIES TIMEOUT 600)
  endforeach()
endfunction()
