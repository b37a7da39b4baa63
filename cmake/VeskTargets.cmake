# One call per library, test binary, benchmark and fuzz target, so that every
# target gets the same warnings, sanitizers and include root.

# GCC's plain -Wshadow also flags constructor parameters named after members.
set(VESK_WARNINGS -Wall -Wextra -Wpedantic
    $<IF:$<CXX_COMPILER_ID:GNU>,-Wshadow=local,-Wshadow> -Wnon-virtual-dtor
    -Wold-style-cast -Woverloaded-virtual -Wimplicit-fallthrough -Werror
    # GCC 12 in optimised builds reports false -Wrestrict hits inside
    # std::string's operator+ and false -Wmaybe-uninitialized hits inside
    # std::variant; the debug and sanitizer builds still check the code.
    $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict -Wno-maybe-uninitialized>)

function(vesk_apply_common target)
  target_compile_options(${target} PRIVATE ${VESK_WARNINGS})
  if(VESK_SANITIZE)
    target_compile_options(${target} PRIVATE
      -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
  if(VESK_BUILD_FUZZERS)
    # Libraries get coverage instrumentation; only fuzz targets link libFuzzer's main.
    target_compile_options(${target} PRIVATE
      -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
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

# vesk_test(NAME SOURCES ... DEPENDS ...): one GoogleTest binary, each test a CTest case.
function(vesk_test name)
  if(NOT VESK_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPENDS} vesk_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  vesk_apply_common(${name})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "VESK_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# vesk_benchmark(NAME SOURCES ... DEPENDS ...)
function(vesk_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPENDS} benchmark::benchmark benchmark::benchmark_main)
  vesk_apply_common(${name})
endfunction()

# vesk_fuzzer(NAME SOURCES ... DEPENDS ...): a libFuzzer target, built with clang.
function(vesk_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPENDS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
endfunction()
