#!/usr/bin/env bash
# The long crash soak of a consensus on disk: a child inserts blocks with
# spends and is killed with SIGKILL at random moments; after every kill the
# folder is opened through the consensus factory, checked as the start-up
# check does, its virtual UTXO set replayed from the pruning point, and a
# few blocks added. Prints each round and, last, the figures (rounds,
# reopened, consistent, extended, damage warnings). Exits non-zero when any
# round failed.
#   scripts/crash_soak.sh [rounds (default 500)] [seed (default 1)]
# Uses build/ as scripts/build.sh configures it; the folder is a new
# temporary one, removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds="${1:-500}"
seed="${2:-1}"
cmake --build build -j4 --target consensus_crash_soak
work="$(mktemp -d /tmp/qel-crash-soak-XXXXXX)"
trap 'rm -rf "$work"' EXIT
# A copy of its own: a rebuild during the run cannot pull the program away
# from under the children it starts.
cp build/domain/consensus/testharness/consensus_crash_soak "$work/"
"$work/consensus_crash_soak" run "$work/db" "$rounds" "$seed"
