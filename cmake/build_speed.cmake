# Shorter builds on a small machine.
#
# Line tables only (-g1) in the default build: backtraces, perf and gdb's
# "where" still name files and lines, while full debug information made the
# compiles slower and the links several times longer (one test program
# reached 158 MB). A developer who wants variables in gdb configures with
# -DZARNO_FULL_DEBUG_INFO=ON.
option(ZARNO_FULL_DEBUG_INFO "Full debug information in RelWithDebInfo builds" OFF)
if(ZARNO_FULL_DEBUG_INFO)
  set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O2 -g -DNDEBUG" CACHE STRING "" FORCE)
elseif(ZARNO_FUZZ)
  # The sanitized fuzz build: -O1, as libFuzzer suggests; it compiles in
  # far less time than -O2 under the sanitizers' instrumentation.
  set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG" CACHE STRING "" FORCE)
else()
  set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O2 -g1 -DNDEBUG" CACHE STRING "" FORCE)
endif()

# LLVM's linker when it is installed (scripts/setup installs it beside
# clang): it links the large test programs in a fraction of GNU ld's time.
find_program(ZARNO_LLD ld.lld)
if(ZARNO_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# Test and benchmark programs compile as unity builds: the sources of one
# program go through the compiler a few at a time, so that the test
# framework, Asio and JSON headers are read, and their templates made, once
# per batch instead of once per file (most of a test file's compile time).
# The product's own code keeps one unit per file, so that a file that misses
# an include still fails to build. -DZARNO_UNITY_TESTS=OFF turns it off.
option(ZARNO_UNITY_TESTS "Compile test and benchmark programs as unity builds" ON)
function(zarno_unity_build_below)
  if(ZARNO_UNITY_TESTS)
    set(CMAKE_UNITY_BUILD ON PARENT_SCOPE)
    set(CMAKE_UNITY_BUILD_BATCH_SIZE 8 PARENT_SCOPE)
  endif()
endfunction()
