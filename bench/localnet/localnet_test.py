"""Runs the local network as a user does and checks, from outside, that it
leaves nothing behind: no namespace of its prefix, no process it started,
no folder under /tmp.

  localnet_test.py --build DIR run        5 nodes, 50 ms links, 60 s; every
                                          block reaches every node and all
                                          nodes agree (the tool's --check)
  localnet_test.py --build DIR interrupt  11 nodes, after the small first run
                                          that measures a node; SIGINT while
                                          the miners run: the tool stops
                                          with 130 and undoes everything

Exit code 77 (a skip) where the machine cannot make namespaces, with the
tool's reason; under CI (CI set) that is a failure instead, since CI runs
where they can be made.
"""

import argparse
import glob
import os
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(HERE, "localnet.sh")
SKIP = 77


def leftovers(prefix, out):
    """What the run with `prefix` left behind, described."""
    problems = []
    listed = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    names = [line.split()[0] for line in listed.splitlines() if line.strip()]
    # The small first run's names carry the prefix too, a letter longer.
    left = [n for n in names if n.startswith(prefix)]
    if left:
        problems.append("namespaces left: " + " ".join(left))
    records = []
    for pids in (os.path.join(out, "pids.txt"), os.path.join(out, "probe", "pids.txt")):
        try:
            with open(pids) as f:
                records += [l.split() for l in f if l.strip()]
        except OSError:
            pass
    for name, pid, started in records:
        try:
            with open(f"/proc/{pid}/stat") as f:
                now = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        # The same PID with the same start time is the same process; a zombie
        # has ended.
        if now[19] == started and now[0] != "Z":
            problems.append(f"{name} (PID {pid}) still runs")
    folders = glob.glob(f"/tmp/{prefix}*")
    if folders:
        problems.append("folders left: " + " ".join(folders))
    return problems, len(records)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("mode", choices=("run", "interrupt"))
    args = parser.parse_args()
    # Ends in a letter, so that no other run's prefix starts with it.
    prefix = f"qlt{os.getpid()}x"
    with tempfile.TemporaryDirectory(prefix="localnet-test-") as out:
        env = dict(os.environ, QEL_BUILD_DIR=args.build)
        if args.mode == "run":
            argv = [TOOL, "--nodes", "5", "--delay", "50", "--jitter", "10", "--duration", "60",
                    "--miners", "3", "--degree", "2", "--seed", "7", "--check",
                    "--prefix", prefix, "--out", out]
            p = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                 text=True)
            output, _ = p.communicate(timeout=480)
            code = p.returncode
        else:
            # More nodes than a run takes without measuring a node first: the
            # stop comes in the run that follows that small first run.
            argv = [TOOL, "--nodes", "11", "--delay", "20", "--jitter", "0", "--duration", "600",
                    "--miners", "2", "--degree", "1", "--prefix", prefix, "--out", out]
            p = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                 text=True)
            output = ""
            deadline = time.monotonic() + 240
            for text in p.stdout:
                output += text
                if "mining for 600 s" in text:
                    # Let the miners mine a little first.
                    time.sleep(3)
                    p.send_signal(signal.SIGINT)
                    break
                if time.monotonic() > deadline:
                    break
            rest, _ = p.communicate(timeout=120)
            output += rest
            code = p.returncode
        print(output)
        if code == SKIP:
            print("SKIP: the network cannot be made on this machine (see above)")
            return SKIP
        problems, started = leftovers(prefix, out)
        want = 0 if args.mode == "run" else 130
        if code != want:
            problems.insert(0, f"the tool exited with {code}, not {want}")
        if args.mode == "run":
            for name in ("summary.json", "summary.md", "localnet.png"):
                if not os.path.exists(os.path.join(out, name)):
                    problems.append(f"no {name} was written")
        else:
            if "mining for 600 s" not in output:
                problems.append("the miners never started")
            if "first a 3-node run" not in output:
                problems.append("no small first run measured a node")
        if started == 0:
            problems.append("the tool recorded no process it started")
        if problems:
            for problem in problems:
                print("FAIL: " + problem, file=sys.stderr)
            return 1
        print(f"PASS: {started} processes started and ended, nothing left behind")
        return 0


if __name__ == "__main__":
    sys.exit(main())
