# Shared build conventions: warnings, sanitizers, and helpers that declare a
# module library and its tests in one line each.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
include(GoogleTest)

set(VELLACOR_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
if(VELLACOR_WERROR)
  list(APPEND VELLACOR_WARNINGS -Werror)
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
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main)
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
  gtest_discover_tests(${name}
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT} ${_lock}
    DISCOVERY_TIMEOUT 60)
endfunction()
