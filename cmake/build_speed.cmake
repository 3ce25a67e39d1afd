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
else()
  set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O2 -g1 -DNDEBUG" CACHE STRING "" FORCE)
endif()

# LLVM's linker when it is installed (scripts/setup installs it beside
# clang): it links the large test programs in a fraction of GNU ld's time.
find_program(ZARNO_LLD ld.lld)
if(ZARNO_LLD)
  add_link_options(-fuse-ld=lld)
endif()
