# The standard headers most engine files include, and the platform's stable
# value types that nearly all of them reach: about four fifths of what an
# engine file parses. Precompiled once and shared (see nx_engine_pch).
# The platform's headers keep include guards, not #pragma once: ccache hands a
# clone in another folder the precompiled header built by this one, which
# records its headers by absolute path, and a file's second inclusion under
# the clone's own path is then only stopped by its guard.
set(NX_PCH_STD <algorithm> <array> <atomic> <cerrno> <cmath> <condition_variable>
    <cstddef> <cstdint> <cstdlib> <cstring> <exception> <functional> <limits>
    <map> <memory> <mutex> <optional> <span> <string> <string_view> <thread>
    <unordered_map> <unordered_set> <utility> <variant> <vector>)
set(NX_PCH_PLATFORM
    ${CMAKE_SOURCE_DIR}/platform/SysUtils.h ${CMAKE_SOURCE_DIR}/platform/Classes.h
    ${CMAKE_SOURCE_DIR}/platform/Clock.h ${CMAKE_SOURCE_DIR}/platform/Variant.h
    ${CMAKE_SOURCE_DIR}/platform/Streams.h ${CMAKE_SOURCE_DIR}/platform/IniFiles.h)

# A library's precompiled header: the first library (the platform's) builds
# it, the others reuse it, as they compile with the same flags. A library
# whose flags differ (other visibility, other definitions) builds its own.
# Not in clang's fuzzing build: clang refuses a shared header when one
# library gains flags of its own (the fuzzing instrumentation).
function(nx_engine_pch lib)
  if(NX_FUZZ)
    return()
  endif()
  get_property(donor GLOBAL PROPERTY NX_ENGINE_PCH_TARGET)
  if(donor)
    target_precompile_headers(${lib} REUSE_FROM ${donor})
  else()
    target_precompile_headers(${lib} PRIVATE ${NX_PCH_STD} ${NX_PCH_PLATFORM})
    set_property(GLOBAL PROPERTY NX_ENGINE_PCH_TARGET ${lib})
  endif()
endfunction()

# One static library per source folder (its top-level .cpp files; a
# subfolder with a CMakeLists.txt of its own builds separately), and one
# test program per folder (tests/<folder>/*_test.cpp, a file per unit).
# A folder split into SUBFOLDERS (listed bottom to top) is still one
# library, and every subfolder is on the include path, so a header is named
# by its file name alone wherever it lives.
function(nx_add_folder dir lib)
  cmake_parse_arguments(NX "" "" "DEPS;TEST_DEPS;SUBFOLDERS" ${ARGN})
  set(parts ".")
  if(NX_SUBFOLDERS)
    set(parts ${NX_SUBFOLDERS})
  endif()
  set(srcs "")
  set(incs "")
  foreach(part IN LISTS parts)
    file(GLOB part_srcs CONFIGURE_DEPENDS
         ${CMAKE_SOURCE_DIR}/${dir}/${part}/*.cpp ${CMAKE_SOURCE_DIR}/${dir}/${part}/*.c)
    list(APPEND srcs ${part_srcs})
    if(part STREQUAL ".")
      list(APPEND incs ${CMAKE_SOURCE_DIR}/${dir})
    else()
      list(APPEND incs ${CMAKE_SOURCE_DIR}/${dir}/${part})
    endif()
  endforeach()
  if(NX_SUBFOLDERS)
    # A file left at the top or in a subfolder not listed would not build.
    file(GLOB strays ${CMAKE_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_SOURCE_DIR}/${dir}/*.h)
    file(GLOB subs LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/${dir}/*)
    foreach(sub IN LISTS subs)
      get_filename_component(subname ${sub} NAME)
      if(IS_DIRECTORY ${sub} AND NOT subname IN_LIST NX_SUBFOLDERS)
        list(APPEND strays ${sub})
      endif()
    endforeach()
    if(strays)
      message(FATAL_ERROR "${dir}: outside its listed subfolders: ${strays}")
    endif()
  endif()
  if(srcs)
    nx_unity_sources(srcs ${lib} ${srcs})
    add_library(${lib} STATIC ${srcs})
    target_include_directories(${lib} PUBLIC ${incs})
    target_link_libraries(${lib} PUBLIC ${NX_DEPS})
    nx_engine_pch(${lib})
  else()
    # A folder whose units are still headers only.
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE ${incs})
    target_link_libraries(${lib} INTERFACE ${NX_DEPS})
  endif()

  if(NX_BUILD_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${dir}/*_test.cpp)
    if(tests)
      nx_add_test_program(${lib}_tests "${dir}" ${tests})
      target_link_libraries(${lib}_tests PRIVATE ${lib} ${NX_TEST_DEPS})
    endif()
  endif()
endfunction()

# The GoogleTest suites a test file defines, read from its TEST lines.
function(nx_test_suites file out)
  file(STRINGS ${file} lines
       REGEX "^[ \t]*(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)[ \t]*\\([ \t]*[A-Za-z0-9_]+")
  set(suites "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*[A-Z_]+[ \t]*\\([ \t]*([A-Za-z0-9_]+).*" "\\1" suite "${line}")
    list(APPEND suites ${suite})
  endforeach()
  list(REMOVE_DUPLICATES suites)
  set(${out} ${suites} PARENT_SCOPE)
endfunction()

# A test program built from several test files. Each file is one CTest test
# (named after the file, labelled by the folder) that runs the file's suites
# in one process; a last test, <exe>_rest, runs whatever no file's suites
# name, so that a test the line scan misses still runs.
#   ctest -R nxseBlobEngineSimple_test       one unit
#   build/test/nxstorage_tests --gtest_filter='BlobEngineSimple.*'   one suite
function(nx_add_test_program exe label)
  set(files ${ARGN})
  # More than half of a test batch's compile is the headers its files share
  # (engine, test support, GoogleTest); compiled without optimisation, the
  # rest is small: test batches are larger than the libraries'.
  set(NX_UNITY_BATCH ${NX_UNITY_TEST_BATCH})
  nx_unity_sources(srcs ${exe} ${files})
  add_executable(${exe} ${srcs})
  target_include_directories(${exe} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${exe} PRIVATE GTest::gtest GTest::gtest_main)
  # Test bodies are long runs of assertions that take the optimiser twice
  # as long as the rest of the compile, and they run little: the engine
  # they drive keeps the build type's optimisation. Their line tables cost
  # a fifth of their compile and tell little: an assertion names its own
  # file and line, a sanitizer's trace still names the test's functions and
  # has the engine's lines.
  # Their own code also goes without UndefinedBehaviorSanitizer's checks, a
  # quarter of their compile: AddressSanitizer stays, and the engine they
  # drive keeps both. An inline engine function that a test file also
  # compiles may link as the test's unchecked copy.
  if(NX_SANITIZE)
    target_compile_options(${exe} PRIVATE -O0 -g0 -fno-sanitize=undefined)
  endif()
  # GoogleTest's headers are much of what every test file parses. The test
  # programs compile with the same flags, so the first one's header serves
  # the others. A caller whose program gets flags of its own sets
  # NX_TEST_NO_PCH: a header of its own would cost more to build than its
  # one file spends parsing. No test uses GoogleMock, whose headers made a
  # fifth of the time each batch spends loading the header.
  get_property(donor GLOBAL PROPERTY NX_TEST_PCH_TARGET)
  if(NX_TEST_NO_PCH)
    # Compiles without a precompiled header.
  elseif(donor)
    target_precompile_headers(${exe} REUSE_FROM ${donor})
  else()
    target_precompile_headers(${exe} PRIVATE <gtest/gtest.h>
      ${NX_PCH_STD} <filesystem> <random> <set> <barrier> ${NX_PCH_PLATFORM})
    set_property(GLOBAL PROPERTY NX_TEST_PCH_TARGET ${exe})
  endif()

  set(env "NX_SOURCE_DIR=${CMAKE_SOURCE_DIR};NX_BINARY_DIR=${CMAKE_BINARY_DIR}")
  set(all "")
  foreach(file ${files})
    get_filename_component(unit ${file} NAME_WE)
    nx_test_suites(${file} suites)
    set(patterns "")
    foreach(suite ${suites})
      # Plain, typed (Suite/0.Name) and value-parameterised (Prefix/Suite.Name).
      list(APPEND patterns "${suite}.*" "${suite}/*" "*/${suite}.*" "*/${suite}/*")
    endforeach()
    if(NOT patterns)
      continue()
    endif()
    list(APPEND all ${patterns})
    string(JOIN ":" filter ${patterns})
    add_test(NAME ${unit} COMMAND ${exe} --gtest_filter=${filter} --gtest_brief=1
             WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
    set_tests_properties(${unit} PROPERTIES LABELS "${label}" ENVIRONMENT "${env}")
  endforeach()
  string(JOIN ":" rest ${all})
  add_test(NAME ${exe}_rest COMMAND ${exe} --gtest_filter=-${rest} --gtest_brief=1
           WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  set_tests_properties(${exe}_rest PROPERTIES LABELS "${label}" ENVIRONMENT "${env}")
endfunction()
