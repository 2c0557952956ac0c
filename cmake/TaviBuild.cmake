# Shared build helpers of the suite.

set(TAVI_WARNINGS -Wall -Wextra -Werror -Wno-unused-parameter -Wno-missing-field-initializers)

# The version note linked into every program and shared library of ours (the project version
# a.b.c.d); GetFileVersionInfo answers it as the file's version.
add_library(tavi_version_note OBJECT ${CMAKE_CURRENT_LIST_DIR}/version_note.c)
foreach(part MAJOR MINOR PATCH TWEAK)
  set(tavi_v "${PROJECT_VERSION_${part}}")
  if(tavi_v STREQUAL "")
    set(tavi_v 0)
  endif()
  target_compile_definitions(tavi_version_note PRIVATE TAVI_VERSION_${part}=${tavi_v})
endforeach()
target_compile_options(tavi_version_note PRIVATE ${TAVI_WARNINGS})

# Our own targets get the warnings as errors; third-party code never passes through here.
# Programs and shared libraries get the version note.
function(tavi_target_defaults target)
  target_compile_options(${target} PRIVATE ${TAVI_WARNINGS})
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE" OR type STREQUAL "SHARED_LIBRARY" OR type STREQUAL "MODULE_LIBRARY")
    target_sources(${target} PRIVATE $<TARGET_OBJECTS:tavi_version_note>)
  endif()
endfunction()

# tavi_add_test(NAME name LABEL component SOURCES ... LIBS ...)
# One GoogleTest program per component; each test case becomes a CTest test with the label.
function(tavi_add_test)
  cmake_parse_arguments(T "" "NAME;LABEL" "SOURCES;LIBS" ${ARGN})
  if(NOT TAVI_BUILD_TESTS)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  tavi_target_defaults(${T_NAME})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} winport_testmain GTest::gtest GTest::gmock)
  target_include_directories(${T_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/tests/fixtures/include)
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # Tests made after the simulated key may make keys from its fixture set (vkey_fixture.h).
  if(TARGET vkey_fixtures)
    add_dependencies(${T_NAME} vkey vkeyd vkey_fixtures)
  endif()
  gtest_discover_tests(${T_NAME}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${T_LABEL} TIMEOUT 300
    EXTRA_ARGS --gtest_brief=1)
endfunction()

# tavi_add_bench(NAME name SOURCES ... LIBS ...)
function(tavi_add_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${B_NAME} ${B_SOURCES})
  tavi_target_defaults(${B_NAME})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark)
  set_target_properties(${B_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# tavi_add_fuzzer(NAME name SOURCES ... LIBS ...)
function(tavi_add_fuzzer)
  cmake_parse_arguments(F "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${F_NAME} ${F_SOURCES})
  target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer,address,undefined -g)
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  set_target_properties(${F_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
endfunction()
