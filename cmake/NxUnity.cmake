# Unity build: a library's or test program's files are compiled a batch at a
# time, each batch one translation unit that includes its files, so the
# headers they share are parsed and their templates instantiated once per
# batch instead of once per file.
#
# The batch files are written here rather than by CMake's UNITY_BUILD, whose
# files include the sources by absolute path: ccache would then never share
# a batch between two clones of the tree. Ours include them by a path
# relative to the build folder, so clones whose build folders sit at the
# same place in the tree (build/test) share the cache as before.
#
# Batches follow the file list sorted by file name, so units with a common
# prefix (and mostly common headers) share a batch. Where one batch ends is decided by
# the file names themselves (a file whose name hashes to 0 modulo a divisor
# closes a batch once it holds enough files), not by counting from the
# start: a file added or removed changes its own batch and seldom the next,
# and the other batches keep their contents, their names and their cache
# entries.
#
# A file-local name (anonymous namespace, static, macro, using-directive)
# that clashes with one of another file of its batch fails to compile: give
# the local a name of its unit, or list the file in NX_UNITY_SKIP (top-level
# CMakeLists.txt) to compile it on its own.

# Off with clang: the fuzzing build compiles each file alone, which shows a
# file that leans on the includes of another of its batch.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(nx_unity_default ON)
else()
  set(nx_unity_default OFF)
endif()
option(NX_UNITY "Compile the engine libraries and test programs in batches (unity build)" ${nx_unity_default})
set(NX_UNITY_BATCH 8 CACHE STRING "Mean number of files in a unity batch")
set(NX_UNITY_TEST_BATCH 16 CACHE STRING "Mean number of files in a test program's unity batch")

macro(_nx_unity_batch)
  if(count EQUAL 1)
    list(APPEND result ${last})
  else()
    set(path ${dir}/${first}.cpp)
    # Rewritten only when its list changes, so its object stays built.
    file(CONFIGURE OUTPUT ${path} CONTENT "// Unity batch of ${name} (cmake/NxUnity.cmake).\n${batch}")
    # g++ takes a class defined in an included file for one of a header,
    # and warns of its members of file-local types.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      set_source_files_properties(${path} PROPERTIES COMPILE_OPTIONS -Wno-subobject-linkage)
    endif()
    list(APPEND result ${path})
    list(APPEND written ${path})
  endif()
  set(batch "")
  set(count 0)
endmacro()

# nx_unity_sources(<out> <name> <files>...): the sources to compile for
# <files>: the batch files, plus the files that compile on their own.
function(nx_unity_sources out name)
  set(files ${ARGN})
  if(NOT NX_UNITY)
    set(${out} ${files} PARENT_SCOPE)
    return()
  endif()
  # By file name, whatever sub-folder a file sits in: a folder split into
  # sub-folders keeps the batches it had.
  set(keyed "")
  foreach(file IN LISTS files)
    get_filename_component(fname ${file} NAME)
    list(APPEND keyed "${fname}|${file}")
  endforeach()
  list(SORT keyed)
  list(TRANSFORM keyed REPLACE "^[^|]*\\|" "")
  set(files ${keyed})
  math(EXPR least "${NX_UNITY_BATCH} / 2")
  math(EXPR divisor "${NX_UNITY_BATCH} - ${least} + 1")
  math(EXPR most "${NX_UNITY_BATCH} * 2")
  set(dir ${CMAKE_BINARY_DIR}/unity/${name})
  set(result "")
  set(written "")
  set(batch "")
  set(count 0)
  foreach(file IN LISTS files)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${file})
    if(rel IN_LIST NX_UNITY_SKIP OR NOT file MATCHES "\\.cpp$")
      list(APPEND result ${file})
      continue()
    endif()
    get_filename_component(unit ${file} NAME_WE)
    if(count EQUAL 0)
      set(first ${unit})
    endif()
    set(last ${file})
    file(RELATIVE_PATH inc ${dir} ${file})
    string(APPEND batch "#include \"${inc}\"\n")
    math(EXPR count "${count} + 1")
    string(MD5 hash ${unit})
    string(SUBSTRING ${hash} 0 6 hash)
    math(EXPR cut "0x${hash} % ${divisor}")
    if((count GREATER_EQUAL least AND cut EQUAL 0) OR count GREATER_EQUAL most)
      _nx_unity_batch()
    endif()
  endforeach()
  if(count GREATER 0)
    _nx_unity_batch()
  endif()
  # Batches of an earlier file list that no longer exist.
  file(GLOB stale ${dir}/*.cpp)
  foreach(path IN LISTS stale)
    if(NOT path IN_LIST written)
      file(REMOVE ${path})
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()
