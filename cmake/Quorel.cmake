# Helpers that give every target of the project the same settings.

# -Wsubobject-linkage is off because a unity build includes sources into one
# unit, and GCC then takes a source's anonymous-namespace types for a header's.
set(QUOREL_WARNINGS -Wall -Wextra -Wno-missing-field-initializers -Wno-subobject-linkage)
# Warnings fail the debug builds that CI builds and tests (the test and tsan
# presets). Optimised builds report them but go on: GCC 12 raises false alarms
# (maybe-uninitialized, restrict, stringop-overflow) from what it inlines,
# which changes with each unit's contents, and a user's build must not stop
# on one. A known false alarm is silenced for its source, with a comment.
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(QUOREL_WERROR_DEFAULT ON)
else()
  set(QUOREL_WERROR_DEFAULT OFF)
endif()
option(QUOREL_WERROR "Fail the build on a warning" ${QUOREL_WERROR_DEFAULT})
if(QUOREL_WERROR)
  list(APPEND QUOREL_WARNINGS -Werror)
endif()

# Sources are compiled a few to a unit: most of a unit's time goes to the
# headers (Asio, the store model, GoogleTest), which a batch then parses once.
# Names at namespace scope in a source (anonymous namespaces too) must
# therefore differ between the sources of a target.
function(quorel_unity_build name batch)
  set_target_properties(${name} PROPERTIES
    UNITY_BUILD ${QUOREL_UNITY_BUILD} UNITY_BUILD_BATCH_SIZE ${batch})
endfunction()

# quorel_unity_units(<target> UNIT <source>... [UNIT <source>...]...)
# Sources that instantiate the same templates compile well together: each
# UNIT names the sources of one unit of the target. The target's other
# sources, except those compiled alone (SKIP_UNITY_BUILD_INCLUSION), fill
# units of the target's batch size in their order, so a new source needs no
# line here. A named source the target does not list yet joins it: a library
# can list its sources once, as its units.
function(quorel_unity_units target)
  get_target_property(batch ${target} UNITY_BUILD_BATCH_SIZE)
  get_target_property(listed ${target} SOURCES)
  set(listed_paths "")
  foreach(source IN LISTS listed)
    get_filename_component(path ${source} ABSOLUTE)
    list(APPEND listed_paths ${path})
  endforeach()
  set(named "")
  set(unit 0)
  foreach(argument IN LISTS ARGN)
    if(argument STREQUAL "UNIT")
      math(EXPR unit "${unit} + 1")
    else()
      get_filename_component(path ${argument} ABSOLUTE)
      if(NOT path IN_LIST listed_paths)
        target_sources(${target} PRIVATE ${path})
      endif()
      set_property(SOURCE ${path} PROPERTY UNITY_GROUP ${target}-${unit})
      list(APPEND named ${path})
    endif()
  endforeach()
  get_target_property(sources ${target} SOURCES)
  set(filled ${batch})
  foreach(source IN LISTS sources)
    get_filename_component(path ${source} ABSOLUTE)
    get_source_file_property(alone ${path} SKIP_UNITY_BUILD_INCLUSION)
    if(path IN_LIST named OR alone OR NOT path MATCHES "\\.cpp$")
      continue()
    endif()
    if(filled EQUAL batch)
      math(EXPR unit "${unit} + 1")
      set(filled 0)
    endif()
    set_property(SOURCE ${path} PROPERTY UNITY_GROUP ${target}-${unit})
    math(EXPR filled "${filled} + 1")
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD_MODE GROUP)
endfunction()

# quorel_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...] [BATCH n])
# A static library with its public headers in include/.
# A library's sources compile twelve to a unit, one unit for most: a unit's
# headers cost more than most of its sources. Libraries whose sources
# generate much code batch fewer (BATCH), so each unit stays well within a
# unit's budget.
function(quorel_library name)
  cmake_parse_arguments(ARG "" "BATCH" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT ARG_BATCH)
    set(ARG_BATCH 12)
  endif()
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_compile_options(${name} PRIVATE ${QUOREL_WARNINGS})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    quorel_unity_build(${name} ${ARG_BATCH})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# A binary whose tests the ThreadSanitizer run takes too (scripts/test).
function(quorel_threaded_test name)
  if(NOT TARGET quorel-threaded-tests)
    add_custom_target(quorel-threaded-tests)
    file(WRITE ${CMAKE_BINARY_DIR}/threaded-tests.txt "")
  endif()
  add_dependencies(quorel-threaded-tests ${name})
  file(APPEND ${CMAKE_BINARY_DIR}/threaded-tests.txt "${name}\n")
endfunction()

# quorel_test(<name> SOURCES ... [DEPS ...] [BATCH n] [THREADED])
# One GoogleTest binary, its tests registered with CTest a few to a process,
# as <name>.<suite> (cmake/gtest-groups). Tests run with the
# source folder of the library as working directory so fixtures in tests/data
# are found by relative path. Test suites named *Driver are entry points that
# other tests start as child processes, never tests of their own. Each test is
# labelled with its binary's name, so a run can pick binaries with `ctest -L`.
# OpenBLAS, which FFmpeg's filters bring into most of the application's
# processes, starts a thread per core as it loads, and the leak checker stops
# every thread at each exit: the tests and what they start keep one.
# THREADED marks the tests of code that starts threads or shares state between
# them: scripts/test runs those under ThreadSanitizer too. They are built by the
# target quorel-threaded-tests and listed, a name a line, in threaded-tests.txt
# of the build tree (a CTest label holds one name only).
function(quorel_test name)
  if(NOT QUOREL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "THREADED" "BATCH" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${QUOREL_WARNINGS})
  if(NOT TARGET quorel-test-main)
    add_library(quorel-test-main STATIC ${PROJECT_SOURCE_DIR}/cmake/test_main.cpp)
    target_compile_options(quorel-test-main PRIVATE ${QUOREL_WARNINGS})
    target_link_libraries(quorel-test-main PUBLIC GTest::gtest)
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock quorel-test-main)
  if(ARG_THREADED)
    quorel_threaded_test(${name})
  endif()
  # Test sources instantiate more templates each, so they batch by five,
  # unless they share a header heavy enough to parse fewer times (BATCH).
  if(NOT ARG_BATCH)
    set(ARG_BATCH 5)
  endif()
  quorel_unity_build(${name} ${ARG_BATCH})
  target_compile_definitions(${name} PRIVATE
    QUOREL_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data"
    QUOREL_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
  # CTest lists the binary's tests before it runs any, once per build of the
  # binary, and runs them a few to a process (cmake/gtest-groups says why).
  set(tests_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_tests.cmake")
  string(CONCAT include_content
    "if(EXISTS \"$<TARGET_FILE:${name}>\")\n"
    "  if(NOT EXISTS \"${tests_file}\" OR NOT \"${tests_file}\" IS_NEWER_THAN \"$<TARGET_FILE:${name}>\")\n"
    "    execute_process(COMMAND \"${Python3_EXECUTABLE}\" \"${PROJECT_SOURCE_DIR}/cmake/gtest-groups\"\n"
    "      \"$<TARGET_FILE:${name}>\" \"${tests_file}\" ${name} \"${CMAKE_CURRENT_SOURCE_DIR}\" RESULT_VARIABLE listed)\n"
    "    if(NOT listed EQUAL 0)\n"
    "      message(FATAL_ERROR \"Could not list the tests of ${name}\")\n"
    "    endif()\n"
    "  endif()\n"
    "  include(\"${tests_file}\")\n"
    "else()\n"
    "  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)\n"
    "endif()\n")
  file(GENERATE OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake" CONTENT "${include_content}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake")
endfunction()

# Clang's libFuzzer steers by the coverage of the code it runs, so where the
# build can link it every unit gets coverage hooks (-fsanitize=fuzzer-no-link),
# the libraries a harness drives among them; without them it would see only
# the harness. The hooks call into the sanitizers' run-time, which every
# sanitized build links, and libFuzzer does not run under ThreadSanitizer:
# other builds, and compilers without libFuzzer, replay the corpus instead.
set(QUOREL_LIBFUZZER OFF)
if(QUOREL_BUILD_TESTS AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND QUOREL_SANITIZE
   AND NOT QUOREL_SANITIZE MATCHES "thread")
  include(CheckCXXSourceCompiles)
  set(CMAKE_REQUIRED_FLAGS -fsanitize=fuzzer)
  set(CMAKE_REQUIRED_LINK_OPTIONS -fsanitize=fuzzer)
  check_cxx_source_compiles([[
#include <cstddef>
#include <cstdint>
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t) { return 0; }
]] QUOREL_HAVE_LIBFUZZER)
  unset(CMAKE_REQUIRED_FLAGS)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  if(QUOREL_HAVE_LIBFUZZER)
    set(QUOREL_LIBFUZZER ON)
    add_compile_options(-fsanitize=fuzzer-no-link)
  endif()
endif()

# quorel_fuzz_target(<name> SOURCES ... CORPUS <folder> [DEPS ...] [THREADED])
# A harness that defines LLVMFuzzerTestOneInput. Where libFuzzer links (see
# above) it is a fuzzer (`bin/<name> <corpus folder>`); elsewhere (GCC has no
# libFuzzer) a small driver runs every file of the corpus through it.
# Either way CTest runs it over its corpus (the seeds and every input that
# once showed a fault), so the sanitizers of the test builds check each one,
# from the library's source folder and with the environment of the other
# tests (cmake/gtest-groups).
function(quorel_fuzz_target name)
  if(NOT QUOREL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "THREADED" "CORPUS" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SOURCES OR NOT ARG_CORPUS)
    message(FATAL_ERROR "quorel_fuzz_target(${name}) needs SOURCES and a CORPUS folder")
  endif()
  get_filename_component(corpus ${ARG_CORPUS} ABSOLUTE)
  if(NOT IS_DIRECTORY ${corpus})
    message(FATAL_ERROR "quorel_fuzz_target(${name}): the corpus folder ${corpus} does not exist")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${QUOREL_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  if(QUOREL_LIBFUZZER)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    # Runs each input of the corpus once and adds none to it; what a failing
    # input leaves (crash-<hash>) goes to the build tree, not the sources.
    set(replay -runs=0 -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/)
  else()
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/fuzz/replay_main.cpp)
    set(replay "")
  endif()
  target_compile_definitions(${name} PRIVATE QUOREL_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
  add_test(NAME ${name} COMMAND ${name} ${replay} ${corpus})
  set_tests_properties(${name} PROPERTIES LABELS ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                       ENVIRONMENT OPENBLAS_NUM_THREADS=1)
  if(ARG_THREADED)
    quorel_threaded_test(${name})
  endif()
endfunction()

# quorel_benchmark(<name> SOURCES ... [DEPS ...])
# Google Benchmark's main, printing after the runs the ratios of the pairs a
# benchmark registered with QUOREL_BENCHMARK_RATIO (quorel_bench/ratio.hpp).
function(quorel_benchmark name)
  if(NOT QUOREL_BUILD_BENCHMARKS)
    return()
  endif()
  if(NOT TARGET quorel-bench-main)
    add_library(quorel-bench-main STATIC ${PROJECT_SOURCE_DIR}/cmake/bench/ratio_main.cpp)
    target_include_directories(quorel-bench-main PUBLIC ${PROJECT_SOURCE_DIR}/cmake/bench)
    target_compile_options(quorel-bench-main PRIVATE ${QUOREL_WARNINGS})
    target_link_libraries(quorel-bench-main PUBLIC benchmark::benchmark)
  endif()
  cmake_parse_arguments(ARG "" "BATCH" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${QUOREL_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} quorel-bench-main)
endfunction()

# Packages from npm (scripts/npm-packages.txt) are unpacked by
# scripts/install-deps into build/_npm/<name>@<version>/, one folder every
# build configuration shares.
set(QUOREL_NPM_DIR ${PROJECT_SOURCE_DIR}/build/_npm)

# quorel_npm_file(<var> <name@version> <path>): the absolute path of a file or
# folder of an npm package, or a configure error that says how to get it.
function(quorel_npm_file var package path)
  set(file ${QUOREL_NPM_DIR}/${package}/${path})
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "${file} is missing: scripts/install-deps fetches the npm packages of scripts/npm-packages.txt")
  endif()
  set(${var} ${file} PARENT_SCOPE)
endfunction()
