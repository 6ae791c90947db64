# Sourced by the build scripts, from the checkout's root. Uses the machine's compile cache when it
# has one: whatever an earlier build on this machine compiled, from this checkout or another
# clone of the same sources, comes from the cache. Sets `compile_cache` to the CMake arguments.
compile_cache=()
if command -v ccache >/dev/null 2>&1; then
  # Paths under the checkout count relative to it, and the build folder does not count, so a
  # fresh clone elsewhere finds what another compiled.
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
  compile_cache=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
