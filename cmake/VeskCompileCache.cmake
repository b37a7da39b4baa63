# The compile cache and what makes it reach across clones.
#
# Every clone and worktree of the project, and CI's fresh clone on the same
# machine, share one ccache: compiles are found again whichever folder the
# tree sits in. For that a compile may not depend on where the tree is:
# - ccache hashes paths below the tree relative to it (base_dir) and leaves
#   the build folder's own path out of the hash (hash_dir off);
# - -ffile-prefix-map names the tree's files relative to its root wherever
#   a path lands in the output: __FILE__ (assert, every GoogleTest failure
#   line) and the debug information. A debugger finds the sources with
#   `directory /path/to/the/clone` (gdb) or by running from the clone's root;
# - no compile definition carries a path: the tests find the build's
#   programs and the tree's files through one generated source
#   (test_support/BuildPaths.h), the one unit of a build that misses.
# The build works without ccache; VESK_COMPILE_CACHE=OFF turns it off.

option(VESK_COMPILE_CACHE "Compile through ccache when it is installed" ON)

add_compile_options("-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=")

if(VESK_COMPILE_CACHE)
  find_program(VESK_CCACHE ccache)
  if(VESK_CCACHE)
    # ccache 4.7 takes its settings from the environment only, so a small
    # launcher in the build folder sets them for every compile.
    set(launcher "${PROJECT_BINARY_DIR}/ccache-launcher")
    file(WRITE "${launcher}.in"
      "#!/bin/sh\n"
      "CCACHE_BASEDIR='${PROJECT_SOURCE_DIR}'\n"
      "CCACHE_NOHASHDIR=1\n"
      "CCACHE_SLOPPINESS=\"\${CCACHE_SLOPPINESS:+\$CCACHE_SLOPPINESS,}include_file_ctime,include_file_mtime\"\n"
      "export CCACHE_BASEDIR CCACHE_NOHASHDIR CCACHE_SLOPPINESS\n"
      "exec '${VESK_CCACHE}' \"$@\"\n")
    file(COPY_FILE "${launcher}.in" "${launcher}" ONLY_IF_DIFFERENT)
    file(CHMOD "${launcher}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
         WORLD_READ WORLD_EXECUTE)
    set(CMAKE_CXX_COMPILER_LAUNCHER "${launcher}")
    message(STATUS "Compile cache: ${VESK_CCACHE}")
  endif()
endif()

# Links take the most memory of any step (up to about 2 GB for a sanitized
# test binary): run at most as many at once as the memory available at
# configure holds, at least one.
cmake_host_system_information(RESULT vesk_available_memory QUERY AVAILABLE_PHYSICAL_MEMORY)
math(EXPR vesk_link_jobs "${vesk_available_memory} / 2048")
if(vesk_link_jobs LESS 1)
  set(vesk_link_jobs 1)
endif()
set_property(GLOBAL APPEND PROPERTY JOB_POOLS vesk_link=${vesk_link_jobs})
set(CMAKE_JOB_POOL_LINK vesk_link)
