# One call per library, test binary, benchmark and fuzz target, so that every
# target gets the same warnings, sanitizers and include root.

# -Wshadow=local is GCC's alone (the sanitized preset builds with clang). GCC 12
# reports false -Wmaybe-uninitialized and -Wrestrict inside optimised
# standard-library code (GCC bugs 105562 and 105651), so in optimised GCC
# builds those two are turned off.
set(VESK_WARNINGS -Wall -Wextra -Wpedantic $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local>
    -Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual -Wimplicit-fallthrough -Werror
    $<$<AND:$<CXX_COMPILER_ID:GNU>,$<NOT:$<CONFIG:Debug>>>:-Wno-maybe-uninitialized -Wno-restrict>)

# Clang 14 cannot emit the function sanitizer's prologue for coroutines
# ("Cannot represent a difference across sections"), so that one check of
# -fsanitize=undefined is left out wherever clang sanitizes.
set(VESK_CLANG_SANITIZER_FIXES $<$<CXX_COMPILER_ID:Clang>:-fno-sanitize=function>)

# vesk_apply_common(TARGET [TEST_CODE | TEST_PROGRAM]): TEST_CODE marks a test binary, a
# folder's test helpers or the benchmarks. In the sanitized build that code is
# compiled without optimisation, without the fuzzers' coverage
# instrumentation and under AddressSanitizer alone: the tests' own code is
# most of what the build compiles, runs once per test, and no fuzz target
# explores it, and the undefined-behaviour checks cost two fifths of its
# compile time, while the libraries under test keep coverage and both
# sanitizers. (The sanitized preset builds the libraries at -O0 too, for the
# build's time; the -O0 here keeps the tests' code unoptimised whatever the
# preset says.)
#
# With VESK_PARSE_TEST_CODE (the preset release-check, CI's GCC step), the
# test code is only parsed (-fsyntax-only): GCC's front end reports its
# warnings (-Wshadow=local among them) at less than half the cost of
# compiling it, and nothing links or runs it there. Its asserts are kept
# (-UNDEBUG), so that their text is parsed too. Such a target's link or
# archive step is a command that does nothing (its RULE_LAUNCH_LINK is
# `true`), as there are no objects to join. The rest of that build is the optimised
# program build, warnings and all, that scripts/run-host.sh makes.
# TEST_PROGRAM marks a program only the tests and the benchmarks run (a
# stand-in child such as the test adapter): it is built as the programs are
# everywhere but there, where it is test code, parsed like the rest of it.
#
# VESK_TEST_BATCH_SIZE, where set, is the test code's own unity batch size.
# CI's two builds (asan and release-check) set 0, one batch a target: the
# test code's units spend most of their time on the headers, which one batch
# a binary reads once. Measured cold: the GCC build's 59 parsed units of 8
# files became 34, their processor time 687 s to 488 s (load about 20); the
# sanitized build's 43 test-code units of 16 became 35, 1,113 s to 887 s
# (load 7 to 13). A compiler's message and a sanitizer's report still name
# the test's own file and line.
function(vesk_apply_common target)
  target_compile_options(${target} PRIVATE ${VESK_WARNINGS})
  if(NOT VESK_TEST_BATCH_SIZE STREQUAL "" AND "TEST_CODE" IN_LIST ARGN)
    set_target_properties(${target} PROPERTIES UNITY_BUILD_BATCH_SIZE ${VESK_TEST_BATCH_SIZE})
  endif()
  if(VESK_PARSE_TEST_CODE AND ("TEST_CODE" IN_LIST ARGN OR "TEST_PROGRAM" IN_LIST ARGN))
    target_compile_options(${target} PRIVATE -fsyntax-only -UNDEBUG)
    set_target_properties(${target} PROPERTIES RULE_LAUNCH_LINK true)
  endif()
  if(VESK_SANITIZE OR VESK_BUILD_FUZZERS)
    if("TEST_CODE" IN_LIST ARGN)
      set(flags -fsanitize=address -fno-omit-frame-pointer $<$<CONFIG:Debug>:-O0>)
    else()
      set(flags -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
      if(VESK_BUILD_FUZZERS)
        # Everything else gets coverage instrumentation; only the fuzz program
        # links libFuzzer's main, so test binaries in the same build run as
        # usual.
        list(APPEND flags -fsanitize=fuzzer-no-link)
      endif()
    endif()
    # The clang fixes come last, so that no later -fsanitize turns them back on.
    target_compile_options(${target} PRIVATE ${flags} ${VESK_CLANG_SANITIZER_FIXES})
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
endfunction()

# vesk_library(NAME SOURCES ... DEPENDS ...)
function(vesk_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS;PRIVATE_DEPENDS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPENDS} PRIVATE ${ARG_PRIVATE_DEPENDS})
  vesk_apply_common(${name})
endfunction()

# vesk_test(NAME SOURCES ... DEPENDS ... [LABELS ...] [RESOURCE_LOCK ...]
# [SHARDS N] [HEAVY FILTER]): one GoogleTest binary. Each test is a CTest
# case of its own, unless VESK_TEST_SHARDS is set: then the binary is that
# many CTest cases (SHARDS gives a binary a count of its own), each running
# its share of the tests in one process (GoogleTest's sharding). The
# sanitized build does so, since starting a sanitized process per test
# costs more than most tests do (0.4 to 0.7 processor-seconds for the
# host's test binary, more than most of its in-process tests); a binary
# whose tests take long gets more shards, so that no share nears CTest's
# time-out on a loaded machine. HEAVY is a GoogleTest filter (patterns
# separated by ":") naming the tests that start programs, servers or speech
# engines and wait on their timing: each is a case of its own
# (NAME/Suite.Test) that asks CTest for two processors (PROCESSORS), so
# that the many cases that only wait can run beside them without starving
# them, and so that a share, which leaves them out, never holds one of
# them (one takes a minute or more on a loaded machine under the
# sanitizers). LABELS and RESOURCE_LOCK apply to every case.
function(vesk_test name)
  if(NOT VESK_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "SHARDS;HEAVY" "SOURCES;DEPENDS;LABELS;RESOURCE_LOCK" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPENDS} vesk_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  vesk_apply_common(${name} TEST_CODE)
  if(VESK_PARSE_TEST_CODE)
    # Parsed only: there is no program to run.
    return()
  endif()
  set(shards ${VESK_TEST_SHARDS})
  if(ARG_SHARDS AND VESK_TEST_SHARDS GREATER 0)
    set(shards ${ARG_SHARDS})
  endif()
  set(common "")
  if(ARG_LABELS)
    list(APPEND common LABELS "${ARG_LABELS}")
  endif()
  if(ARG_RESOURCE_LOCK)
    list(APPEND common RESOURCE_LOCK "${ARG_RESOURCE_LOCK}")
  endif()
  set(light "")
  if(ARG_HEAVY)
    set(light "-${ARG_HEAVY}")
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_PREFIX "${name}/"
      TEST_FILTER "${ARG_HEAVY}"
      PROPERTIES ENVIRONMENT "VESK_SOURCE_DIR=${PROJECT_SOURCE_DIR}" PROCESSORS 2 ${common})
  endif()
  set(prefix "")
  if(ARG_HEAVY)
    set(prefix "${name}/")
  endif()
  if(shards GREATER 0)
    math(EXPR last "${shards} - 1")
    set(environment "VESK_SOURCE_DIR=${PROJECT_SOURCE_DIR};GTEST_TOTAL_SHARDS=${shards}")
    if(light)
      list(APPEND environment "GTEST_FILTER=${light}")
    endif()
    foreach(shard RANGE ${last})
      add_test(NAME ${name}/${shard} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
      set_tests_properties(${name}/${shard} PROPERTIES ENVIRONMENT "${environment};GTEST_SHARD_INDEX=${shard}" ${common})
    endforeach()
  else()
    set(filter "")
    if(light)
      set(filter TEST_FILTER "${light}")
    endif()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_PREFIX "${prefix}" ${filter}
      PROPERTIES ENVIRONMENT "VESK_SOURCE_DIR=${PROJECT_SOURCE_DIR}" ${common})
  endif()
endfunction()

# vesk_testing_library(NAME SOURCES ... DEPENDS ...): the doubles and helpers of
# one folder's testing/, for the test binaries, benchmarks and fuzz targets
# that link it. Without a .cpp among its sources it is header-only. It brings
# GoogleTest and test_support/ where the build has them (the benchmarks'
# build has neither, and uses only doubles that need neither).
function(vesk_testing_library name)
  if(NOT VESK_BUILD_TESTS AND NOT VESK_BUILD_BENCHMARKS AND NOT VESK_BUILD_FUZZERS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS" ${ARGN})
  set(testKit $<TARGET_NAME_IF_EXISTS:vesk_test_support> $<TARGET_NAME_IF_EXISTS:GTest::gtest>)
  set(compiled ${ARG_SOURCES})
  list(FILTER compiled INCLUDE REGEX "\\.cpp$")
  if(compiled)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPENDS} ${testKit})
    vesk_apply_common(${name} TEST_CODE)
  else()
    add_library(${name} INTERFACE ${ARG_SOURCES})
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPENDS} ${testKit})
  endif()
endfunction()

# vesk_benchmark(NAME SOURCES ... DEPENDS ...)
function(vesk_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPENDS} benchmark::benchmark benchmark::benchmark_main)
  # Measured only in the optimised preset (bench); CI's GCC build
  # (release-check) parses it as it parses the tests, and the sanitized
  # build leaves it out.
  vesk_apply_common(${name} TEST_CODE)
endfunction()

# vesk_fuzzer(NAME SOURCES ... DEPENDS ...): a libFuzzer target, built with clang.
function(vesk_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPENDS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined ${VESK_CLANG_SANITIZER_FIXES})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
endfunction()
