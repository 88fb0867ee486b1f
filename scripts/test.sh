#!/usr/bin/env bash
# Installs what is missing, builds everything (warnings are errors) and runs
# every test. This is what CI runs.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

# Quick checks before the build: every tracked source in the committed
# clang-format style, and the include graph inside the level table.
git ls-files -z '*.h' '*.cpp' | xargs -0 -r clang-format --dry-run -Werror
python3 scripts/check_levels.py

# Reuse compiled objects across build folders and clones.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1

# Plain debug info makes the three build folders outgrow a small disk (a CI
# run once died of it in the GCC build). Compressed debug sections keep
# qualified names and lines in every backtrace at a fraction of the size;
# the GCC build is only a warning check and needs none.
df -h . | tail -n 1
lean_debug="-O2 -g -gz -DNDEBUG"
no_debug="-O2 -DNDEBUG"
build="${QEL_BUILD_DIR:-build}"
CC="${CC:-clang}" CXX="${CXX:-clang++}" cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE="${QEL_BUILD_TYPE:-RelWithDebInfo}" -DQEL_WERROR=ON \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="$lean_debug" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$lean_debug" \
  -DCMAKE_EXE_LINKER_FLAGS="-Wl,--compress-debug-sections=zlib"
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"

# The same tree built with GCC in its own folder, warnings as errors, so
# that both compilers stay warning-clean. Built only: the tests ran above.
# The benchmarks are left out to keep this short.
gcc_build="${QEL_GCC_BUILD_DIR:-build-gcc}"
CC=gcc CXX=g++ cmake -S . -B "$gcc_build" -G Ninja \
  -DCMAKE_BUILD_TYPE="${QEL_BUILD_TYPE:-RelWithDebInfo}" -DQEL_WERROR=ON -DQEL_BUILD_BENCH=OFF \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="$no_debug" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$no_debug"
cmake --build "$gcc_build"

# The fuzz targets, built with libFuzzer, ASan and UBSan in their own folder,
# replay their committed seed corpora for a short fixed count.
QEL_SKIP_INSTALL=1 ./scripts/fuzz.sh
