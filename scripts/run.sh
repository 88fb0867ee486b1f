#!/usr/bin/env bash
# Starts a local simnet network on this machine with no setup: installs what
# is missing, builds, then runs a node (veltad, with the UTXO index), a
# wallet daemon (qelwallet start-daemon; the wallet is created on the first
# run) and the test miner paying the wallet's first address at about two
# blocks a second. Ctrl-C or SIGTERM stops the miner, the daemon and the
# node, in that order, and exits 0.
#
# Everything lives in run/ (QEL_RUN_DIR moves it); a later run resumes the
# same node and wallet, and deleting the folder starts a fresh network.
#
# Environment:
#   QEL_RUN_DIR           the run folder (default: run/ in the source tree)
#   QEL_BUILD_DIR         the build folder (default: build)
#   QEL_SKIP_INSTALL=1    do not install Debian packages
#   QEL_SKIP_BUILD=1      do not build; use what QEL_BUILD_DIR holds
#   QEL_RUN_P2P_PORT      the node's P2P port (default 16511)
#   QEL_RUN_RPC_PORT      the node's RPC port (default 16510)
#   QEL_RUN_WALLET_PORT   the wallet daemon's port (default 8082)
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

say() { printf 'run.sh: %s\n' "$*"; }
fail() {
  printf 'run.sh: error: %s\n' "$*" >&2
  exit 1
}

run_dir="${QEL_RUN_DIR:-$root/run}"
build="${QEL_BUILD_DIR:-build}"
[[ "$build" = /* ]] || build="$root/$build"
p2p_port="${QEL_RUN_P2P_PORT:-16511}"
rpc_port="${QEL_RUN_RPC_PORT:-16510}"
wallet_port="${QEL_RUN_WALLET_PORT:-8082}"
# Milliseconds the miner waits after each block: with the mining itself
# about two blocks a second. Simnet counts a node as nearly synced only for
# about 2.6 s after its newest block, and a node that is not relays no
# transactions, so the pace must never fall far below that.
miner_interval_ms=500

for spec in "QEL_RUN_P2P_PORT=$p2p_port" "QEL_RUN_RPC_PORT=$rpc_port" \
  "QEL_RUN_WALLET_PORT=$wallet_port"; do
  value="${spec#*=}"
  if ! [[ "$value" =~ ^[0-9]{1,5}$ ]] || ((10#$value < 1 || 10#$value > 65535)); then
    fail "${spec%%=*} must be a port number from 1 to 65535, not \"$value\""
  fi
done
if [[ "$p2p_port" == "$rpc_port" || "$p2p_port" == "$wallet_port" ||
  "$rpc_port" == "$wallet_port" ]]; then
  fail "the P2P, RPC and wallet ports must differ (they are $p2p_port, $rpc_port and $wallet_port)"
fi

# Children: name, PID and log, in start order; stopped in the reverse order.
names=()
pids=()
logs=()
stopping=""
lock=""
pause_pid=""

# True while `pid` is a live child of this script. The parent check keeps a
# reused PID of some other process from ever being signalled.
is_our_child() {
  local pid="$1" stat rest state ppid
  [[ -r "/proc/$pid/stat" ]] || return 1
  stat="$(cat "/proc/$pid/stat" 2>/dev/null)" || return 1
  rest="${stat##*) }"
  read -r state ppid _ <<<"$rest"
  [[ "$state" != Z && "$ppid" == "$$" ]]
}

# Sends SIGINT to one child, waits up to 30 s for it, then SIGKILLs that
# PID alone. Prints how it ended.
stop_child() {
  local name="$1" pid="$2" waited=0 code=0
  if is_our_child "$pid"; then
    say "stopping $name (PID $pid)"
    kill -INT "$pid" 2>/dev/null || true
    while is_our_child "$pid" && ((waited < 300)); do
      sleep 0.1
      waited=$((waited + 1))
    done
    if is_our_child "$pid"; then
      say "$name (PID $pid) did not stop within 30 s; killing it"
      kill -KILL "$pid" 2>/dev/null || true
    fi
  fi
  wait "$pid" 2>/dev/null || code=$?
  say "$name (PID $pid) ended with exit code $code"
}

stop_all() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    stop_child "${names[$i]}" "${pids[$i]}"
  done
  names=()
  pids=()
  logs=()
}

# The lock holds this run's PID and its children's while it runs; an empty
# lock file means the last run stopped cleanly.
release_lock() {
  if [[ -n "$lock" ]]; then
    : >"$lock"
    lock=""
  fi
}

on_exit() {
  local code=$?
  trap - EXIT INT TERM HUP
  stop_all
  release_lock
  exit "$code"
}

on_signal() {
  if [[ -n "$stopping" ]]; then
    say "already stopping"
    return
  fi
  stopping=1
  say "$1 received, stopping"
  if [[ -n "$pause_pid" ]]; then kill "$pause_pid" 2>/dev/null || true; fi
  stop_all
  release_lock
  trap - EXIT
  exit 0
}

trap on_exit EXIT
trap 'on_signal SIGINT' INT
trap 'on_signal SIGTERM' TERM
trap 'on_signal SIGHUP' HUP

# The last lines of each log of a "|"-separated list, for an error message.
log_tail() {
  local file files
  IFS='|' read -r -a files <<<"$1"
  for file in "${files[@]}"; do
    if [[ -s "$file" ]]; then
      printf '\n--- last lines of %s ---\n' "$file"
      tail -n 20 "$file"
    fi
  done
}

# Fails when a child has ended, naming it and showing its log.
check_children() {
  local i code
  for i in "${!pids[@]}"; do
    if ! is_our_child "${pids[$i]}"; then
      code=0
      wait "${pids[$i]}" 2>/dev/null || code=$?
      local name="${names[$i]}" pid="${pids[$i]}" log="${logs[$i]}"
      unset 'names[i]' 'pids[i]' 'logs[i]'
      names=("${names[@]}")
      pids=("${pids[@]}")
      logs=("${logs[@]}")
      fail "$name (PID $pid) ended unexpectedly with exit code $code; its logs: ${log//|/, }$(log_tail "$log")"
    fi
  done
}

# Starts a child in a process group of its own, so that the terminal's
# Ctrl-C reaches this script alone and the children stop in order. Its
# standard output and error go to `out` and `err` (appended); `shown` lists
# the logs an error shows, separated by "|". The lock is not inherited, so
# that a child outliving a killed run shows as a stale lock rather than as
# a live run.
start_child() {
  local name="$1" out="$2" err="$3" shown="$4"
  shift 4
  set -m
  "$@" </dev/null >>"$out" 2>>"$err" 9>&- &
  local pid=$!
  set +m
  names+=("$name")
  pids+=("$pid")
  logs+=("$shown")
  printf '%s %d\n' "$name" "$pid" >>"$lock"
}

# Fails when a port is taken on the loopback address, naming it.
check_port() {
  local port="$1" what="$2" env="$3" rc=0 why
  command -v python3 >/dev/null || fail "python3 is missing: install it with ./scripts/install-deps.sh"
  why="$(python3 - "$port" 2>&1 <<'EOF'
import errno, socket, sys
port = int(sys.argv[1])
for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
    try:
        s = socket.socket(family, socket.SOCK_STREAM)
    except OSError:
        continue  # no IPv6 here
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind((host, port))
    except OSError as e:
        if e.errno == errno.EADDRINUSE:
            sys.exit(1)
        if family == socket.AF_INET:
            print(e.strerror)
            sys.exit(2)
    finally:
        s.close()
EOF
)" || rc=$?
  if ((rc == 1)); then
    fail "port $port ($what) is taken by another program; stop it or choose another port with $env"
  elif ((rc != 0)); then
    fail "cannot listen on port $port ($what): $why; choose another port with $env"
  fi
}

# Waits until `command...` exits 0, up to `seconds`, failing early when a
# child ends. The last output is kept in $waited_output.
waited_output=""
wait_until() {
  local seconds="$1" what="$2"
  shift 2
  local deadline=$((SECONDS + seconds))
  while true; do
    check_children
    if waited_output="$("$@" 2>&1)"; then return 0; fi
    if ((SECONDS >= deadline)); then
      fail "$what did not happen within $seconds s; last answer: $waited_output"
    fi
    sleep 0.5
  done
}

# Install and build.
if [[ -z "${QEL_SKIP_INSTALL:-}" ]]; then ./scripts/install-deps.sh; fi
if [[ -z "${QEL_SKIP_BUILD:-}" ]]; then QEL_SKIP_INSTALL=1 QEL_BUILD_DIR="$build" ./scripts/build.sh; fi

veltad="$build/veltad"
qelwallet="$build/cmd/qelwallet/qelwallet"
qelctl="$build/cmd/qelctl/qelctl"
testminer="$build/test/testminer/testminer"
for program in "$veltad" "$qelwallet" "$qelctl" "$testminer"; do
  if [[ ! -x "$program" ]]; then
    fail "$program is missing: build it with ./scripts/build.sh (or leave QEL_SKIP_BUILD unset)"
  fi
done

# The run folder and its lock.
node_dir="$run_dir/node"
wallet_dir="$run_dir/wallet"
log_dir="$run_dir/logs"
mkdir -p "$node_dir" "$wallet_dir" "$log_dir" || fail "cannot create the run folder $run_dir"
chmod 700 "$wallet_dir"
lock_file="$run_dir/run.lock"
exec 9<>"$lock_file" || fail "cannot open the lock $lock_file"
if ! flock -n 9; then
  read -r _ holder <"$lock_file" || true
  fail "$run_dir is in use by another run.sh (PID ${holder:-unknown}); stop that one first"
fi
if [[ -s "$lock_file" ]]; then
  alive=""
  while read -r name pid; do
    [[ "$pid" =~ ^[0-9]+$ ]] || continue
    comm="$(cat "/proc/$pid/comm" 2>/dev/null || true)"
    if [[ "$name" == run.sh && -n "$comm" ]] || [[ -n "$comm" && "$name" == "$comm"* ]]; then
      alive+=" $name (PID $pid)"
    fi
  done <"$lock_file"
  message="stale lock $lock_file: an earlier run ended without stopping its programs"
  if [[ -n "$alive" ]]; then
    message+="; still running:$alive. Stop them, then remove $lock_file"
  else
    message+="; none of them runs any more. Remove $lock_file to start again"
  fi
  fail "$message"
fi
lock="$lock_file"
printf 'run.sh %d\n' "$$" >"$lock"

check_port "$p2p_port" "node P2P" QEL_RUN_P2P_PORT
check_port "$rpc_port" "node RPC" QEL_RUN_RPC_PORT
check_port "$wallet_port" "wallet daemon" QEL_RUN_WALLET_PORT

# The node.
rpc_address="127.0.0.1:$rpc_port"
# Its log goes to the log folder (qel.log, and qel_err.log for warnings and
# errors); standard output repeats it and is dropped.
start_child veltad /dev/null "$log_dir/veltad-stderr.log" \
  "$log_dir/qel.log|$log_dir/veltad-stderr.log" "$veltad" --simnet --utxoindex --appdir "$node_dir" \
  --logdir "$log_dir" --listen "127.0.0.1:$p2p_port" --rpclisten "$rpc_address"
say "veltad started (PID ${pids[-1]}), waiting for its RPC service"
wait_until 60 "the node's RPC service answering" \
  "$qelctl" --simnet --rpcserver "$rpc_address" --timeout 5 GetInfo

# The wallet, created on the first run. Its password is drawn at random,
# kept beside the keys readable by the owner alone, and handed to qelwallet
# on standard input only.
keys_file="$wallet_dir/keys.json"
password_file="$wallet_dir/password"
if [[ ! -e "$keys_file" ]]; then
  if [[ ! -s "$password_file" ]]; then
    (
      umask 077
      od -An -tx1 -N24 /dev/urandom | tr -d ' \n' >"$password_file.new"
      echo >>"$password_file.new"
      mv -f "$password_file.new" "$password_file"
    )
  fi
  chmod 600 "$password_file"
  IFS= read -r password <"$password_file" || true
  [[ -n "$password" ]] || fail "$password_file holds no password"
  if ! printf '%s\n%s\n' "$password" "$password" |
    "$qelwallet" create --simnet -f "$keys_file" >"$log_dir/qelwallet-create.log" 2>&1; then
    fail "creating the wallet failed$(log_tail "$log_dir/qelwallet-create.log")"
  fi
  unset password
  say "created the wallet $keys_file"
elif [[ -e "$password_file" ]]; then
  chmod 600 "$password_file"
fi

daemon_address="localhost:$wallet_port"
daemon_log="$log_dir/qelwallet-daemon.log"
start_child qelwallet-daemon "$daemon_log" "$daemon_log" "$daemon_log" "$qelwallet" start-daemon --simnet \
  -f "$keys_file" --rpcserver "$rpc_address" --listen "$daemon_address"
say "qelwallet daemon started (PID ${pids[-1]}), waiting for it to sync"
wait_until 120 "the wallet daemon answering" "$qelwallet" show-addresses -d "$daemon_address"

# The wallet's first address; a new wallet has none until one is asked for.
address="$(sed -n '2p' <<<"$waited_output")"
if [[ "$waited_output" == "Addresses (0):"* ]]; then
  wait_until 30 "a new wallet address" "$qelwallet" new-address -d "$daemon_address"
  address="$(sed -n '2p' <<<"$waited_output")"
fi
[[ "$address" == veltasim:* ]] || fail "the wallet daemon gave no address: $waited_output"

miner_log="$log_dir/testminer.log"
start_child testminer "$miner_log" "$miner_log" "$miner_log" "$testminer" --simnet --rpcserver "$rpc_address" \
  --pay "$address" --blocks 0 --interval "$miner_interval_ms"
say "testminer started (PID ${pids[-1]})"

# The commands to try, quoted where a path needs it, with the options that
# moved ports need.
printf -v ctl '%q --simnet' "$qelctl"
[[ "$rpc_port" == 16510 ]] || ctl+=" --rpcserver $rpc_address"
printf -v wallet_cmd '%q' "$qelwallet"
daemon_flag=""
[[ "$wallet_port" == 8082 ]] || daemon_flag=" -d $daemon_address"
printf -v keys_shown '%q' "$keys_file"
printf -v password_shown '%q' "$password_file"
cat <<EOF

A local simnet network runs:
  node           veltad (PID ${pids[0]}), P2P 127.0.0.1:$p2p_port, RPC $rpc_address
  wallet daemon  qelwallet (PID ${pids[1]}) on $daemon_address, keys in $keys_file
  miner          testminer (PID ${pids[2]}), about 2 blocks/s paying $address

Logs: $log_dir (the node's qel.log and qel_err.log, the daemon's and the
miner's output). Mined coins can be spent 100 blocks later, about a minute.

Try:
  $ctl GetBlockDagInfo
  $wallet_cmd balance$daemon_flag
  $wallet_cmd send --simnet$daemon_flag -f $keys_shown -t $address -v 1 < $password_shown

Ctrl-C stops the network; run this again to resume it.
EOF

# A signal interrupts the wait at once; the pause is a child of its own so
# that the trap runs without waiting for it.
while true; do
  check_children
  sleep 1 &
  pause_pid=$!
  wait "$pause_pid" || true
  pause_pid=""
done
