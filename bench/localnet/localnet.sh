#!/usr/bin/env bash
# Runs a network of many veltad nodes on this machine: each in a network
# namespace of its own, linked through delaying wirefilters, with test
# miners on some of them, then reports how blocks spread (a JSON and a
# Markdown summary and a PNG in the results folder, build/localnet by
# default). Needs root. Every option is the driver's: see --help.
#
#   bench/localnet/localnet.sh                  # 50 nodes, 100 ms links, 10 minutes
#   bench/localnet/localnet.sh --nodes 5 --delay 50 --duration 60 --check
#
# Environment:
#   QEL_BUILD_DIR   the build folder with veltad, qelctl and testminer
#                   (default: build)
#
# Exit codes: 0 done, 1 failed, 2 bad options, 77 this machine cannot make
# the namespaces (the message says why), 130 stopped by a signal.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${QEL_BUILD_DIR:-build}"
[[ "$build" = /* ]] || build="$root/$build"

# The plotting library is a Debian package: the system's Python has it,
# whichever python3 comes first on the PATH.
python=/usr/bin/python3
[[ -x "$python" ]] || python="$(command -v python3)"
if ! "$python" -c 'import matplotlib' 2>/dev/null && [[ " $* " != *" --no-plot "* ]]; then
  echo "localnet: error: $python has no matplotlib: install it with ./scripts/install-deps.sh" >&2
  exit 1
fi
exec "$python" "$here/localnet.py" --build "$build" "$@"
