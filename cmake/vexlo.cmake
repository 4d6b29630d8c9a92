# The precompiled asio header (cmake/asio_pch.h) speeds a build without a compiler cache. GCC's
# .gch files differ from build to build, and ccache cannot cache a file compiled with one, so with
# ccache every build folder (a fresh clone, a worktree) would compile everything again: there the
# cache serves better and the header is not used.
function(vexlo_use_pch target)
  if(VEXLO_PCH)
    target_precompile_headers(${target} REUSE_FROM vexlo_common)
  endif()
endfunction()

# Build helpers shared by the top-level CMakeLists.

function(vexlo_warnings target)
  # Warnings fail the test build (Debug); an optimised build only reports them, since g++ 12's
  # -O2/-O3 passes report false overflows and overlaps inside the standard library.
  target_compile_options(${target} PRIVATE -Wall -Wextra $<$<CONFIG:Debug>:-Werror>)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # g++ 12 reports false -Wrestrict and -Wstringop-overflow errors inside std::string
    # concatenation at -O3 (the release build).
    target_compile_options(${target} PRIVATE -Wno-restrict -Wno-stringop-overflow -Wno-stringop-overread)
  endif()
endfunction()

# vexlo_layer(NAME DIRS d... [BELOW lower]): the static library vexlo_NAME from every source
# under src/<d> (program entry files and the Windows layer left out). Its files see only the
# headers of their own layer and of the layers below: a folder under the build tree holds links
# to exactly those src/ folders and is the library's only include path.
function(vexlo_layer name)
  cmake_parse_arguments(L "" "BELOW" "DIRS" ${ARGN})
  set(visible ${L_DIRS})
  if(L_BELOW)
    get_property(below GLOBAL PROPERTY vexlo_layer_dirs_${L_BELOW})
    list(APPEND visible ${below})
  endif()
  set_property(GLOBAL PROPERTY vexlo_layer_dirs_${name} ${visible})
  set(root ${CMAKE_BINARY_DIR}/layers/${name})
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root})
  foreach(d ${visible})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${d} ${root}/${d} SYMBOLIC)
  endforeach()
  set(sources "")
  foreach(d ${L_DIRS})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${d}/*.cpp ${CMAKE_SOURCE_DIR}/src/${d}/*.c)
    list(APPEND sources ${found})
  endforeach()
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  list(FILTER sources EXCLUDE REGEX "/src/platform/windows/")
  add_library(vexlo_${name} STATIC ${sources})
  target_include_directories(vexlo_${name} PRIVATE ${root})
  if(L_BELOW)
    target_link_libraries(vexlo_${name} PUBLIC vexlo_${L_BELOW})
  endif()
  vexlo_warnings(vexlo_${name})
endfunction()

# A program built from one entry file, only when that file exists yet.
function(vexlo_program name entry)
  if(EXISTS ${CMAKE_SOURCE_DIR}/${entry})
    add_executable(${name} ${entry})
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} PRIVATE vexlo_shell)
    vexlo_use_pch(${name})
    vexlo_warnings(${name})
  endif()
endfunction()

# Every folder under tests/ that holds *_test.cpp files becomes one GoogleTest program named
# after its path (tests/common/buf -> test_common_buf). Other .cpp files in the folder are
# fixtures linked into that program. tests/support/*.cpp is one library shared by all; a
# program links the highest layer whose headers it includes (tests/transport/pipe links
# vexlo_transport), or the whole engine when it starts engines (includes support/engine.h),
# so that a build of one test compiles only the layers it needs.
function(vexlo_test_tree root)
  file(GLOB_RECURSE all_tests CONFIGURE_DEPENDS ${root}/*_test.cpp)
  file(GLOB support_base CONFIGURE_DEPENDS ${root}/support/*.cpp)
  list(FILTER support_base EXCLUDE REGEX "/engine\\.cpp$")
  add_library(vexlo_test_support STATIC ${support_base})
  target_include_directories(vexlo_test_support PUBLIC ${root} ${CMAKE_SOURCE_DIR}/src)
  # The REALITY test acceptor runs our TLS server role.
  target_link_libraries(vexlo_test_support PUBLIC vexlo_transport GTest::gtest GTest::gmock)
  # Only paths.cpp knows the folders: a definition on every test's command line would make each
  # test object differ between two clones, and a fresh clone would miss the compiler cache.
  set_source_files_properties(${root}/support/paths.cpp PROPERTIES
    COMPILE_DEFINITIONS "VEXLO_BUILD_DIR=\"${CMAKE_BINARY_DIR}\";VEXLO_SOURCE_DIR=\"${CMAKE_SOURCE_DIR}\""
    SKIP_PRECOMPILE_HEADERS ON)
  vexlo_use_pch(vexlo_test_support)
  vexlo_warnings(vexlo_test_support)
  add_library(vexlo_test_engine STATIC ${root}/support/engine.cpp)
  target_link_libraries(vexlo_test_engine PUBLIC vexlo_test_support vexlo_shell)
  vexlo_use_pch(vexlo_test_engine)
  vexlo_warnings(vexlo_test_engine)
  # Test servers that end-to-end tests start as programs.
  add_executable(reality-test-server ${root}/transport/internet/reality/server/reality_test_server.cpp)
  target_link_libraries(reality-test-server PRIVATE vexlo_test_support)
  vexlo_warnings(reality-test-server)

  # Layers from the bottom; a test links the highest one whose headers it includes.
  set(layers common platform features transport core app conf shell)
  set(layer_of_common common)
  set(layer_of_platform platform)
  set(layer_of_features features)
  set(layer_of_transport transport)
  set(layer_of_core core)
  set(layer_of_app app)
  set(layer_of_proxy app)
  set(layer_of_infra conf)
  set(layer_of_shell shell)
  set(layer_of_cmd shell)

  set(dirs "")
  foreach(t ${all_tests})
    get_filename_component(d ${t} DIRECTORY)
    list(APPEND dirs ${d})
  endforeach()
  list(REMOVE_DUPLICATES dirs)
  foreach(d ${dirs})
    file(RELATIVE_PATH rel ${root} ${d})
    string(REPLACE "/" "_" name "test_${rel}")
    string(REGEX REPLACE "/.*" "" top ${rel})
    file(GLOB srcs CONFIGURE_DEPENDS ${d}/*.cpp ${d}/*.h)
    list(FIND layers ${layer_of_${top}} highest)
    set(engine_lib "")
    foreach(src ${srcs})
      file(STRINGS ${src} includes REGEX "^#include \"[a-z]+/")
      foreach(inc ${includes})
        string(REGEX REPLACE "^#include \"([a-z]+)/.*" "\\1" folder "${inc}")
        if(folder STREQUAL "support" AND inc MATCHES "support/engine.h")
          set(engine_lib vexlo_test_engine)
        elseif(DEFINED layer_of_${folder})
          list(FIND layers ${layer_of_${folder}} i)
          if(i GREATER highest)
            set(highest ${i})
          endif()
        endif()
      endforeach()
    endforeach()
    if(NOT engine_lib)
      list(GET layers ${highest} top_layer)
      set(engine_lib vexlo_${top_layer})
    endif()
    list(FILTER srcs INCLUDE REGEX "\\.cpp$")
    add_executable(${name} ${srcs})
    target_link_libraries(${name} PRIVATE ${engine_lib} vexlo_test_support GTest::gtest_main)
    vexlo_use_pch(${name})
    vexlo_warnings(${name})
    # Suites named *Inside run only inside a network namespace that another test sets up.
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "-*Inside.*" PROPERTIES TIMEOUT 600)
  endforeach()
endfunction()
