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

# The suite's version strings, for modules that give none of their own.
set(TAVI_VERSION_TEXT "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
set(TAVI_COMPANY "TAVI")
set(TAVI_COPYRIGHT "Copyright (C) TAVI")
set(TAVI_PRODUCT "TAVI数字证书客户端")

# The module's own version strings: a note of owner "TAVI", type 2, generated per target from its
# TAVI_FILE_VERSION, TAVI_PRODUCT_VERSION, TAVI_FILE_DESCRIPTION and TAVI_ORIGINAL_FILENAME
# properties (tavi_version_info), each falling back to the suite's value.
function(tavi_version_strings target)
  set(fields
    "FileVersion|TAVI_FILE_VERSION|${TAVI_VERSION_TEXT}"
    "ProductVersion|TAVI_PRODUCT_VERSION|${TAVI_VERSION_TEXT}"
    "FileDescription|TAVI_FILE_DESCRIPTION|$<TARGET_FILE_BASE_NAME:${target}>"
    "CompanyName|TAVI_COMPANY_NAME|${TAVI_COMPANY}"
    "LegalCopyright|TAVI_LEGAL_COPYRIGHT|${TAVI_COPYRIGHT}"
    "ProductName|TAVI_PRODUCT_NAME|${TAVI_PRODUCT}"
    "InternalName|TAVI_INTERNAL_NAME|$<TARGET_FILE_BASE_NAME:${target}>"
    "OriginalFilename|TAVI_ORIGINAL_FILENAME|$<TARGET_FILE_NAME:${target}>")
  set(table "")
  foreach(field IN LISTS fields)
    string(REPLACE "|" ";" parts "${field}")
    list(GET parts 0 name)
    list(GET parts 1 property)
    list(GET parts 2 fallback)
    set(value "$<TARGET_PROPERTY:${target},${property}>")
    string(APPEND table "\"${name}\" \"\\0\" \"$<IF:$<BOOL:${value}>,${value},${fallback}>\" \"\\0\" ")
  endforeach()
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}_version_strings.c")
  file(GENERATE OUTPUT "${out}" CONTENT "/* Generated: the version strings of ${target}. */
#include <stdint.h>

#define TAVI_STRINGS ${table}\"\\0\"
#define TAVI_STRINGS_SIZE ((sizeof(TAVI_STRINGS) + 3u) & ~3u)

struct tavi_version_strings {
  uint32_t namesz, descsz, type;
  char name[8];
  char strings[TAVI_STRINGS_SIZE];
};

__attribute__((section(\".note.tavi.version\"), used, aligned(4)))
static const struct tavi_version_strings tavi_version_strings = {5, TAVI_STRINGS_SIZE, 2, \"TAVI\", TAVI_STRINGS};
")
  target_sources(${target} PRIVATE "${out}")
endfunction()

# tavi_version_info(target [FILE_VERSION a.b.c.d] [PRODUCT_VERSION a.b.c.d] [DESCRIPTION text]
#                   [ORIGINAL_FILENAME name])
function(tavi_version_info target)
  cmake_parse_arguments(V "" "FILE_VERSION;PRODUCT_VERSION;DESCRIPTION;ORIGINAL_FILENAME" "" ${ARGN})
  foreach(pair "FILE_VERSION;TAVI_FILE_VERSION" "PRODUCT_VERSION;TAVI_PRODUCT_VERSION"
               "DESCRIPTION;TAVI_FILE_DESCRIPTION" "ORIGINAL_FILENAME;TAVI_ORIGINAL_FILENAME")
    list(GET pair 0 arg)
    list(GET pair 1 property)
    if(DEFINED V_${arg})
      set_property(TARGET ${target} PROPERTY ${property} "${V_${arg}}")
    endif()
  endforeach()
endfunction()

# Our own targets get the warnings as errors; third-party code never passes through here.
# Programs and shared libraries get the version notes.
function(tavi_target_defaults target)
  target_compile_options(${target} PRIVATE ${TAVI_WARNINGS})
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE" OR type STREQUAL "SHARED_LIBRARY" OR type STREQUAL "MODULE_LIBRARY")
    target_sources(${target} PRIVATE $<TARGET_OBJECTS:tavi_version_note>)
    tavi_version_strings(${target})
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
  # Listing a program's tests before a run, and a test, take longer on a loaded machine: bounds only
  # a stall reaches (CMake's own for the listing is 5 s; the longest tests took over 300 s beside two
  # busy processes per core).
  gtest_discover_tests(${T_NAME}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS ${T_LABEL} TIMEOUT 900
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
# Every fuzzer gets fuzz/common (its temporary folder, the sanitizers' defaults), is listed in
# fuzz/fuzzers.txt and is built with the seed corpora (fuzz/seeds/<name>).
function(tavi_add_fuzzer)
  cmake_parse_arguments(F "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${F_NAME} ${F_SOURCES} ${CMAKE_SOURCE_DIR}/fuzz/common/fuzz_support.cpp)
  target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer,address,undefined -g)
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS} winport)
  target_include_directories(${F_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/fuzz/common)
  set_target_properties(${F_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  if(TARGET fuzz_seed_corpora)
    add_dependencies(${F_NAME} fuzz_seed_corpora)
  endif()
  set_property(GLOBAL APPEND PROPERTY TAVI_FUZZERS ${F_NAME})
endfunction()
