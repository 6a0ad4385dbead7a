# One static library per source folder (its top-level .cpp files; a
# subfolder with a CMakeLists.txt of its own builds separately), and one
# test program per test file (tests/<folder>/<unit>_test.cpp), labelled by
# the folder so that `ctest -L <folder>` runs one folder's tests.
function(nx_add_folder dir lib)
  cmake_parse_arguments(NX "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS
       ${CMAKE_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_SOURCE_DIR}/${dir}/*.c)
  if(srcs)
    add_library(${lib} STATIC ${srcs})
    target_include_directories(${lib} PUBLIC ${CMAKE_SOURCE_DIR}/${dir})
    target_link_libraries(${lib} PUBLIC ${NX_DEPS})
  else()
    # A folder whose units are still headers only.
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE ${CMAKE_SOURCE_DIR}/${dir})
    target_link_libraries(${lib} INTERFACE ${NX_DEPS})
  endif()

  if(NX_BUILD_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${dir}/*_test.cpp)
    foreach(test ${tests})
      get_filename_component(exe ${test} NAME_WE)
      add_executable(${exe} ${test})
      target_include_directories(${exe} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
      target_link_libraries(${exe} PRIVATE ${lib} ${NX_TEST_DEPS}
                            GTest::gtest GTest::gmock GTest::gtest_main)
      gtest_discover_tests(${exe}
        WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
        PROPERTIES LABELS "${dir}"
                   ENVIRONMENT "NX_SOURCE_DIR=${CMAKE_SOURCE_DIR};NX_BINARY_DIR=${CMAKE_BINARY_DIR}"
        DISCOVERY_TIMEOUT 60)
    endforeach()
  endif()
endfunction()
