# One static library per subsystem and one GoogleTest executable per subsystem.
# Sources are picked up from the subsystem's folder, so adding a file needs no edit here.

add_library(halvora_common INTERFACE)
target_include_directories(halvora_common INTERFACE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(halvora_common INTERFACE
  spdlog::spdlog fmt::fmt nlohmann_json::nlohmann_json date::date-tz Threads::Threads)
target_compile_options(halvora_common INTERFACE -Wall -Wextra -Wpedantic)
# GCC 12 flags Asio's coroutine frame allocator (its own operator new/delete pair) as mismatched
# once enough awaitables are inlined into one function: a known false positive of that release.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(halvora_common INTERFACE -Wno-mismatched-new-delete)
endif()
target_compile_definitions(halvora_common INTERFACE
  HALVORA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  HALVORA_BROKER_DEMO_HOST="${HALVORA_BROKER_DEMO_HOST}"
  HALVORA_BROKER_LIVE_HOST="${HALVORA_BROKER_LIVE_HOST}"
  HALVORA_INSTALL_DATADIR="${CMAKE_INSTALL_PREFIX}/share/halvora")
if(HALVORA_WERROR)
  target_compile_options(halvora_common INTERFACE -Werror)
endif()
if(HALVORA_FUZZ)
  # Coverage for libFuzzer in every library; the fuzz executables add the fuzzer's own main. Clang 14
  # cannot emit its function-type check beside the coverage tables for coroutines (the object file
  # is refused), so that one check is left out.
  target_compile_options(halvora_common INTERFACE -fsanitize=fuzzer-no-link,address,undefined
                         -fno-sanitize=function -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(halvora_common INTERFACE -fsanitize=address,undefined)
elseif(HALVORA_SANITIZE)
  target_compile_options(halvora_common INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(halvora_common INTERFACE -fsanitize=address,undefined)
endif()

# Precompiled headers shared by every target (same flags everywhere, so REUSE_FROM holds).
file(WRITE ${CMAKE_BINARY_DIR}/pch_stub.cpp "")
add_library(halvora_pch STATIC ${CMAKE_BINARY_DIR}/pch_stub.cpp)
target_link_libraries(halvora_pch PUBLIC halvora_common)
target_precompile_headers(halvora_pch PUBLIC
  <string> <string_view> <vector> <map> <set> <optional> <memory> <functional>
  <chrono> <filesystem> <variant> <unordered_map> <unordered_set>
  <nlohmann/json.hpp> <spdlog/spdlog.h> <fmt/format.h> <date/date.h> <date/tz.h>)

# Test programs are compiled without optimization: they are mostly waiting on sockets and child
# processes, and -O0 builds them in about 40 % less time (the program under test keeps its -O2). Their
# precompiled header must match, or GCC refuses it.
set(HALVORA_TEST_OPT -O0)
add_library(halvora_test_pch STATIC ${CMAKE_BINARY_DIR}/pch_stub.cpp)
target_link_libraries(halvora_test_pch PUBLIC halvora_common GTest::gtest GTest::gmock)
target_compile_options(halvora_test_pch PRIVATE ${HALVORA_TEST_OPT})
target_precompile_headers(halvora_test_pch PUBLIC
  <string> <string_view> <vector> <map> <set> <optional> <memory> <functional>
  <chrono> <filesystem> <variant> <unordered_map> <unordered_set>
  <nlohmann/json.hpp> <spdlog/spdlog.h> <fmt/format.h> <date/date.h> <date/tz.h>
  <gtest/gtest.h> <gmock/gmock.h>)

# halvora_library(name [SOURCES files...] [EXCLUDE regex] [DEPS targets...]) -> target halvora_<name>,
# from src/<name>/*.cpp unless SOURCES names the files.
function(halvora_library name)
  cmake_parse_arguments(ARG "" "EXCLUDE" "SOURCES;DEPS" ${ARGN})
  if(ARG_SOURCES)
    list(TRANSFORM ARG_SOURCES PREPEND ${PROJECT_SOURCE_DIR}/ OUTPUT_VARIABLE srcs)
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${name}/*.cpp)
  endif()
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  if(ARG_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  set(deps)
  foreach(d IN LISTS ARG_DEPS)
    if(TARGET halvora_${d})
      list(APPEND deps halvora_${d})
    else()
      list(APPEND deps ${d})
    endif()
  endforeach()
  if(srcs)
    add_library(halvora_${name} STATIC ${srcs})
    target_link_libraries(halvora_${name} PUBLIC halvora_common ${deps})
    target_precompile_headers(halvora_${name} REUSE_FROM halvora_pch)
  else()
    add_library(halvora_${name} INTERFACE)
    target_link_libraries(halvora_${name} INTERFACE halvora_common ${deps})
  endif()
endfunction()

# halvora_tests(name [DEPS targets...]) -> test executable <name>_tests from tests/<name>/*.cpp,
# registered with CTest. Files named *_integration_test.cpp are labelled integration, the rest unit.
function(halvora_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${name}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  file(GLOB support CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/support/*.cpp)
  add_executable(${name}_tests ${srcs} ${support})
  target_include_directories(${name}_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name}_tests PRIVATE halvora_${name} halvora_common GTest::gtest_main GTest::gmock ${ARG_DEPS})
  target_compile_options(${name}_tests PRIVATE ${HALVORA_TEST_OPT})
  target_precompile_headers(${name}_tests REUSE_FROM halvora_test_pch)
  target_compile_definitions(${name}_tests PRIVATE HALVORA_BINARY="$<TARGET_FILE:halvora>")
  add_dependencies(${name}_tests halvora)
  include(GoogleTest)
  gtest_discover_tests(${name}_tests
    TEST_FILTER "-*Integration*"
    PROPERTIES LABELS unit
    DISCOVERY_TIMEOUT 60)
  gtest_discover_tests(${name}_tests
    TEST_FILTER "*Integration*"
    TEST_SUFFIX " [integration]"
    PROPERTIES LABELS integration
    DISCOVERY_TIMEOUT 60)
endfunction()
