# One library target per source folder. Sources are globbed so that adding a file
# needs no edit here; CONFIGURE_DEPENDS re-globs on every build.
set(TAVLO_WARNINGS -Wall -Wextra)

# tavlo_library(<target> [DEPS <libs>...] [PRIVATE_DEPS <libs>...])
# Compiles every .cpp/.c under the calling folder.
function(tavlo_library target)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${TAVLO_WARNINGS}>)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# tavlo_test(<target> [DEPS <libs>...])
# One GoogleTest executable from every .cpp under the calling folder, registered with CTest.
function(tavlo_test target)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(${target} ${sources})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(${target} PRIVATE ${TAVLO_WARNINGS})
  target_compile_definitions(${target} PRIVATE
      TAVLO_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/tests/fixtures"
      TAVLO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS ${target})
endfunction()
