# One library target per source folder. Sources are globbed so that adding a file
# needs no edit here; CONFIGURE_DEPENDS re-globs on every build.
set(TAVLO_WARNINGS -Wall -Wextra)

# Precompiled header of the test programs: every test file includes GoogleTest and the same
# standard headers, and parsing them once instead of once per file is a large part of what a cold
# build costs. The test programs reuse one header compiled by a holder executable (REUSE_FROM
# needs a target of the same kind, so the position-independence flags match). A file still
# includes what it uses: the build without it (-DTAVLO_PCH=OFF) must compile too. ccache caches
# such files with the sloppiness TAVLO_CCACHE sets (CMakeLists.txt). The libraries have none:
# with the standard headers precompiled, GCC 12 reports its false -Warray-bounds on std::string
# concatenation from inside them, which it keeps quiet when they are parsed as system headers.
option(TAVLO_PCH "Precompile GoogleTest and the common standard headers for the tests" ON)

# The test and benchmark programs carry line tables only (-g1) in the RelWithDebInfo build: a
# failure's backtrace and a profile still name files and lines, and a file compiles in about a
# quarter less time. -DTAVLO_TEST_FULL_DEBUG_INFO=ON gives them full debug info, to step through
# one in a debugger.
option(TAVLO_TEST_FULL_DEBUG_INFO "Full debug info in the test programs" OFF)
set(TAVLO_TEST_DEBUG_INFO "")
if(NOT TAVLO_TEST_FULL_DEBUG_INFO)
  set(TAVLO_TEST_DEBUG_INFO $<$<CONFIG:RelWithDebInfo>:-g1>)
endif()
# The files of a library or a test folder compile in batches, each batch as one translation unit:
# the headers they share (the layer's own, the standard library's, GoogleTest's) are parsed,
# instantiated and code-generated once per batch instead of once per file. Each file keeps its own
# line numbers in diagnostics, failures and backtraces. What a file keeps to itself meets the next
# files of its batch: a file-local name (an anonymous namespace, a namespace-scope `static`)
# defined again in another file is a redefinition or, for a function of another signature, a
# call that may pick the other file's overload; a using-declaration or using-directive, an alias
# or a macro left defined leaks into the files after it. Such files are named in the APART list
# of tavlo_library or tavlo_test and compile on their own (scripts/check_unity_names.py holds
# it). A file with compile options or definitions of its own (set_source_files_properties) never
# joins a batch (CMake leaves it out), nor does a generated source. -DTAVLO_UNITY=OFF compiles
# file by file, as an edit-compile loop may prefer.
option(TAVLO_UNITY "Compile each library's and test folder's files in batches" ON)
set(TAVLO_UNITY_BATCH 8)
set(TAVLO_PCH_STD_HEADERS
    <algorithm> <array> <chrono> <cstddef> <cstdint> <expected> <filesystem> <functional>
    <limits> <map> <memory> <optional> <span> <string> <string_view> <utility> <vector>)
if(TAVLO_PCH)
  add_executable(tavlo_pch_test ${PROJECT_SOURCE_DIR}/cmake/pch_holder.cpp)
  target_compile_options(tavlo_pch_test PRIVATE ${TAVLO_WARNINGS} ${TAVLO_TEST_DEBUG_INFO})
  target_link_libraries(tavlo_pch_test PRIVATE GTest::gtest GTest::gmock GTest::gtest_main)
  target_precompile_headers(tavlo_pch_test PRIVATE <gtest/gtest.h> <gmock/gmock.h>
                            ${TAVLO_PCH_STD_HEADERS})
endif()

# tavlo_unity(<target> <batch size> [<files> ...])
# Turns on the batches of TAVLO_UNITY for a target; the files named stay out of them, as do the
# target's generated sources. The files are marked apart with TAVLO_UNITY off too, so the target
# graph (below) and the unity names check see the same batches either way.
function(tavlo_unity target batch)
  if(TAVLO_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
  endif()
  get_target_property(sources ${target} SOURCES)
  foreach(file ${sources})
    get_source_file_property(generated ${file} TARGET_DIRECTORY ${target} GENERATED)
    if(generated)
      list(APPEND ARGN ${file})
    endif()
  endforeach()
  foreach(file ${ARGN})
    set_source_files_properties(${file} TARGET_DIRECTORY ${target}
                                PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
endfunction()

# tavlo_library(<target> [RECURSIVE] [SOURCES <files>...] [DEPS <libs>...] [PRIVATE_DEPS <libs>...]
#               [UNITY_BATCH <n>] [APART <files>...])
# Compiles the given sources, or else every .cpp/.c in the calling folder (and its subfolders
# with RECURSIVE). A subfolder with a CMakeLists.txt of its own is a target of its own. The
# sources compile in batches of UNITY_BATCH files (TAVLO_UNITY_BATCH unless given); the APART
# files, paths relative to the calling folder, compile on their own (TAVLO_UNITY above).
function(tavlo_library target)
  cmake_parse_arguments(ARG "RECURSIVE" "UNITY_BATCH" "SOURCES;DEPS;PRIVATE_DEPS;APART" ${ARGN})
  if(ARG_SOURCES)
    set(sources ${ARG_SOURCES})
  elseif(ARG_RECURSIVE)
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS
         ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  else()
    file(GLOB sources CONFIGURE_DEPENDS
         ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  endif()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${TAVLO_WARNINGS}>)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  if(NOT ARG_UNITY_BATCH)
    set(ARG_UNITY_BATCH ${TAVLO_UNITY_BATCH})
  endif()
  tavlo_unity(${target} ${ARG_UNITY_BATCH} ${ARG_APART})
  set_property(GLOBAL APPEND PROPERTY TAVLO_GRAPH_TARGETS ${target})
endfunction()

# tavlo_test(<target> [DEPS <libs>...] [APART <files>...])
# One GoogleTest executable from every .cpp in the calling folder, registered with CTest. It links
# tavlo_test_support (tests/support): the "support/..." headers, TAVLO_FIXTURES_DIR and
# TAVLO_SOURCE_DIR. The APART files stay out of the batches (TAVLO_UNITY above): each defines a
# file-local name another file of the folder defines too.
function(tavlo_test target)
  cmake_parse_arguments(ARG "" "" "DEPS;APART" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(${target} ${sources})
  target_compile_options(${target} PRIVATE ${TAVLO_WARNINGS} ${TAVLO_TEST_DEBUG_INFO})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} tavlo_test_support GTest::gtest GTest::gmock
                        GTest::gtest_main)
  if(TAVLO_PCH)
    target_precompile_headers(${target} REUSE_FROM tavlo_pch_test)
  endif()
  tavlo_unity(${target} ${TAVLO_UNITY_BATCH} ${ARG_APART})
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS ${target})
  set_property(GLOBAL APPEND PROPERTY TAVLO_GRAPH_TARGETS ${target})
endfunction()

# tavlo_test_program(<target>)
# The compile settings of tavlo_test for a test program made with add_executable (the crash,
# differential, power-cut and quality programs): line tables only and the precompiled header.
function(tavlo_test_program target)
  target_compile_options(${target} PRIVATE ${TAVLO_WARNINGS} ${TAVLO_TEST_DEBUG_INFO})
  if(TAVLO_PCH)
    target_precompile_headers(${target} REUSE_FROM tavlo_pch_test)
  endif()
endfunction()

# tavlo_write_target_graph(<file>)
# Writes, for every target made above (and any named in TAVLO_GRAPH_TARGETS by hand), its source
# folder, sources, the sources that stay out of its unity batches and the libraries it links, for
# the layers check (a file may include a header only of a library its target links) and the unity
# names check (which files of a library meet in a batch).
function(tavlo_write_target_graph file)
  get_property(targets GLOBAL PROPERTY TAVLO_GRAPH_TARGETS)
  list(REMOVE_DUPLICATES targets)
  set(out "")
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    get_target_property(dir ${t} SOURCE_DIR)
    set(sources "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(sources ${t} SOURCES)
    endif()
    # The sources that compile on their own rather than in a unity batch (TAVLO_UNITY): the
    # APART files, generated ones and those with compile settings of their own.
    set(apart "")
    foreach(source ${sources})
      if(source MATCHES "^\\$<")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${dir})
      foreach(property SKIP_UNITY_BUILD_INCLUSION COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS
                       INCLUDE_DIRECTORIES)
        get_source_file_property(value ${source} TARGET_DIRECTORY ${t} ${property})
        if(value)
          list(APPEND apart ${source})
          break()
        endif()
      endforeach()
    endforeach()
    get_target_property(links ${t} LINK_LIBRARIES)
    get_target_property(interface_links ${t} INTERFACE_LINK_LIBRARIES)
    foreach(var sources links interface_links)
      if(NOT ${var})
        set(${var} "")
      endif()
    endforeach()
    string(APPEND out "target ${t}\ndir ${dir}\nsources ${sources}\napart ${apart}\n"
                      "links ${links};${interface_links}\n")
  endforeach()
  file(WRITE ${file} "${out}")
endfunction()
