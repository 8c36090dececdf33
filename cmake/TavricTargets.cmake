# Targets take every source below their folder, so adding a file needs no CMake edit.
function(tavric_sources out dir)
  file(GLOB_RECURSE _files CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  set(${out} ${_files} PARENT_SCOPE)
endfunction()

# nlohmann/json is read by most sources and costs more to parse than the rest of them: each
# target compiles it once. A precompiled header serves one target only, as it carries that
# target's flags (position independence, visibility).
function(tavric_precompile_json target)
  set(_headers <configuration/base/JsonInstantiations.h> ${ARGN})
  list(TRANSFORM _headers PREPEND "$<$<COMPILE_LANGUAGE:CXX>:")
  list(TRANSFORM _headers APPEND ">")
  target_precompile_headers(${target} PRIVATE ${_headers})
endfunction()

# The library's sources compile in unity batches of eight: each batch parses the headers and
# instantiates the templates its sources share once, which halves the library's compile time at
# the sanitizer presets' -O1. Nearly every source names its log tag `TAG` (the service's `kTag`)
# at file scope; in a batch each source's tag becomes a name of its own. Other names at file scope, in an anonymous
# namespace too, must differ between the sources of one library.
function(tavric_unity_library target)
  set(_before [=[
#ifndef TAVRIC_UNITY_NAME
#define TAVRIC_UNITY_JOIN(a, b) a##_##b
#define TAVRIC_UNITY_NAME(a, b) TAVRIC_UNITY_JOIN(a, b)
#endif
#undef TAG
#undef kTag
#define TAG TAVRIC_UNITY_NAME(TAG, TAVRIC_UNITY_ID)
#define kTag TAVRIC_UNITY_NAME(kTag, TAVRIC_UNITY_ID)]=])
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8
                                             UNITY_BUILD_UNIQUE_ID TAVRIC_UNITY_ID
                                             UNITY_BUILD_CODE_BEFORE_INCLUDE "${_before}"
                                             UNITY_BUILD_CODE_AFTER_INCLUDE "#undef TAG\n#undef kTag")
  # The sources are included in the batch's file, which makes GCC take them for headers and warn
  # of classes whose members have internal linkage.
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
endfunction()

# Paths a program finds at run time (its test data, the binaries it starts) reach its sources as
# macros of a generated "TavricTestPaths.h", not on the command line: there they would differ
# between clones of the tree and keep the compiler cache from sharing any object between them.
function(tavric_test_path target name value)
  get_target_property(_lines ${target} TAVRIC_TEST_PATH_LINES)
  if(NOT _lines)
    set(_dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_paths)
    target_include_directories(${target} PRIVATE ${_dir})
    file(GENERATE OUTPUT ${_dir}/TavricTestPaths.h
         CONTENT "#pragma once\n$<TARGET_GENEX_EVAL:${target},$<JOIN:$<TARGET_PROPERTY:${target},TAVRIC_TEST_PATH_LINES>,\n>>\n")
  endif()
  set_property(TARGET ${target} APPEND PROPERTY TAVRIC_TEST_PATH_LINES "#define ${name} \"${value}\"")
endfunction()

# Code that only drives or checks the code under test (tests, fuzz replays, benchmarks in a debug
# build) is compiled without optimisation: it takes half the compile time, and the code it tests
# keeps the preset's.
function(tavric_test_code target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:Debug>:-O0>)
endfunction()

# One GoogleTest program per test folder; every test runs as its own CTest case.
function(tavric_test_program name dir)
  tavric_sources(_srcs ${dir})
  if(NOT _srcs)
    return()
  endif()
  add_executable(${name} ${_srcs})
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  tavric_test_path(${name} TAVRIC_TEST_DATA_DIR ${dir}/data)
  tavric_precompile_json(${name} <gtest/gtest.h> <gmock/gmock.h>)
  tavric_test_code(${name})
  # Test sources share most of what they compile (the fixtures, the engine's headers, GoogleTest's
  # and the standard library's templates): in batches of eight that is compiled once per batch,
  # not once per source. So names at file scope, in an anonymous namespace too, must differ
  # between the sources of one program. The sources are included in the batch's file, which
  # makes GCC take them for headers and warn of tests whose fixture has internal linkage.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300)
endfunction()
