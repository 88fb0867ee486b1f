#!/usr/bin/env bash
# Builds the fuzz targets with clang, libFuzzer, ASan and UBSan in build-fuzz/
# and replays their committed corpora for a fixed number of runs (ctest -L
# is not needed: the corpus tests are the only tests named *_fuzz_corpus).
# Extra arguments go to ctest. For a longer session run a target directly,
# e.g. build-fuzz/domain/consensus/utils/txscript/fuzz/txscript_fuzz -max_total_time=600 <dir>
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${QEL_SKIP_INSTALL:-}" ]; then ./scripts/install-deps.sh; fi

export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
build="${QEL_FUZZ_BUILD_DIR:-build-fuzz}"
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEL_WERROR=ON -DQEL_FUZZ=ON \
  -DQEL_SANITIZE=address,undefined -DQEL_BUILD_BENCH=OFF \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g -gz -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g -gz -DNDEBUG" \
  -DCMAKE_EXE_LINKER_FLAGS="-Wl,--compress-debug-sections=zlib"
cmake --build "$build" --target qel_fuzzers
ctest --test-dir "$build" --output-on-failure -R '_fuzz_corpus$' "$@"
