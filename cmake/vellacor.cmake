# Shared build conventions: warnings, sanitizers, and helpers that declare a
# module library and its tests in one line each.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(fmt REQUIRED)
include(GoogleTest)

set(VELLACOR_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
if(VELLACOR_WERROR)
  # A precompiled header that a source cannot use costs time, not correctness:
  # the compiler reads the headers themselves and says why.
  list(APPEND VELLACOR_WARNINGS -Werror -Wno-error=invalid-pch)
  # g++ 12 reports bounds that std::string's own inlined copies cannot
  # exceed, depending on what else the unit declares: shown, not fatal.
  list(APPEND VELLACOR_WARNINGS -Wno-error=array-bounds -Wno-error=stringop-overflow -Wno-error=restrict)
endif()
# Every source is compiled as threaded code (GTK's flags say so too): one
# definition of _REENTRANT lets every source use the same precompiled header.
add_compile_options(-pthread)

# The many test programs and module libraries link several times faster with
# mold, where it is installed (scripts/setup installs it).
find_program(VELLACOR_MOLD mold)
if(VELLACOR_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

# Sanitizers instrument our own targets only (third-party code stays fast);
# the link flags are global so that the runtime is always present.
set(VELLACOR_SAN_FLAGS "")
if(VELLACOR_SANITIZE)
  set(VELLACOR_SAN_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(VELLACOR_TSAN)
  set(VELLACOR_SAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
list(APPEND VELLACOR_WARNINGS ${VELLACOR_SAN_FLAGS})

# The headers nearly every source parses (standard library, JSON, fmt, and
# GoogleTest for the tests) are compiled once per tree: one precompiled header
# for the module libraries and one for the test programs, each reused by every
# target of its kind. The hosts carry the flags and definitions of their kind
# (position-independent code, FMT_SHARED, GoogleTest's), which the header must
# share with the sources that reuse it.
option(VELLACOR_PCH "Reuse precompiled headers across targets" ON)
set(VELLACOR_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstddef> <cstdint> <cstdlib> <cstring>
  <deque> <expected> <filesystem> <fstream> <functional> <future> <map> <memory> <mutex> <optional>
  <set> <span> <sstream> <string> <string_view> <thread> <unordered_map> <utility> <variant> <vector>
  <nlohmann/json.hpp> <fmt/format.h>)
if(VELLACOR_PCH)
  add_library(vellacor_pch_module OBJECT "${CMAKE_CURRENT_LIST_DIR}/pch_host.cpp")
  target_compile_options(vellacor_pch_module PRIVATE ${VELLACOR_WARNINGS})
  target_link_libraries(vellacor_pch_module PRIVATE nlohmann_json::nlohmann_json fmt::fmt)
  set_target_properties(vellacor_pch_module PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_precompile_headers(vellacor_pch_module PRIVATE ${VELLACOR_PCH_HEADERS})

  add_library(vellacor_pch_test OBJECT "${CMAKE_CURRENT_LIST_DIR}/pch_host.cpp")
  target_compile_options(vellacor_pch_test PRIVATE ${VELLACOR_WARNINGS})
  target_link_libraries(vellacor_pch_test PRIVATE nlohmann_json::nlohmann_json fmt::fmt GTest::gmock GTest::gtest)
  target_precompile_headers(vellacor_pch_test PRIVATE ${VELLACOR_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
endif()

# Resources (models, sounds, icons) and generated test fixtures.
set(VELLACOR_RESOURCES_DIR "${CMAKE_SOURCE_DIR}/resources")
set(VELLACOR_FIXTURES_DIR "${CMAKE_BINARY_DIR}/fixtures")
file(MAKE_DIRECTORY "${VELLACOR_FIXTURES_DIR}")

# vellacor_module(<target> [STATIC|INTERFACE] SOURCES ... DEPS ... [PRIVATE_DEPS ...])
# The target's include root is the repository's src/ or libs/ directory so that
# includes read "settings/settings.hpp" or "desktop/app.hpp".
function(vellacor_module target)
  cmake_parse_arguments(M "INTERFACE" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(M_INTERFACE)
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE ${M_DEPS})
    target_include_directories(${target} INTERFACE "${CMAKE_SOURCE_DIR}/src" "${CMAKE_SOURCE_DIR}/libs")
    return()
  endif()
  if(VELLACOR_SHARED_MODULES)
    add_library(${target} SHARED ${M_SOURCES})
  else()
    add_library(${target} STATIC ${M_SOURCES})
  endif()
  target_compile_options(${target} PRIVATE ${VELLACOR_WARNINGS})
  target_include_directories(${target} PUBLIC "${CMAKE_SOURCE_DIR}/src" "${CMAKE_SOURCE_DIR}/libs")
  target_link_libraries(${target} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  if(VELLACOR_PCH)
    # The header holds fmt's declarations: every user takes its definitions.
    target_link_libraries(${target} PRIVATE fmt::fmt)
    target_precompile_headers(${target} REUSE_FROM vellacor_pch_module)
  endif()
endfunction()

# vellacor_test(<name> SOURCES ... DEPS ... LABELS unit|integration|x11|audio|e2e [TIMEOUT s])
function(vellacor_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_compile_options(${name} PRIVATE ${VELLACOR_WARNINGS})
  # A tree without unit tests still declares them (their CMakeLists go on to
  # configure them) but neither builds nor lists them.
  set(_skip FALSE)
  if(NOT VELLACOR_UNIT_TESTS AND NOT "e2e" IN_LIST T_LABELS)
    set(_skip TRUE)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL TRUE)
  endif()
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main)
  if(VELLACOR_PCH)
    target_link_libraries(${name} PRIVATE fmt::fmt)
    target_precompile_headers(${name} REUSE_FROM vellacor_pch_test)
  endif()
  target_compile_definitions(${name} PRIVATE
    VELLACOR_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    VELLACOR_RESOURCES_DIR="${VELLACOR_RESOURCES_DIR}"
    VELLACOR_FIXTURES_DIR="${VELLACOR_FIXTURES_DIR}")
  # Tests on the shared X display take turns: focus and the window stack are
  # one per display.
  # Tests on the shared sound server take turns too: they play into and
  # record from one null sink.
  set(_locks "")
  if("x11" IN_LIST T_LABELS OR "e2e" IN_LIST T_LABELS)
    list(APPEND _locks vellacor_x11_display)
  endif()
  # The end-to-end tests play speech into the same sink.
  if("audio" IN_LIST T_LABELS OR "e2e" IN_LIST T_LABELS)
    list(APPEND _locks vellacor_sound_server)
  endif()
  set(_lock "")
  if(_locks)
    string(JOIN "\;" _joined ${_locks})
    set(_lock RESOURCE_LOCK "${_joined}")
  endif()
  if(NOT _skip)
    gtest_discover_tests(${name}
      PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT} ${_lock}
      DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
