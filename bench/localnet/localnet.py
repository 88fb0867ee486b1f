"""The local network's driver: many veltad nodes on one machine, each in a
network namespace of its own, joined by links that delay every packet, with
test miners mining on some of them; then what the run measured.

Run it through localnet.sh, which finds the programs and the Python that has
the plotting library. Everything the run makes carries one prefix of its
own (namespaces, a folder under /tmp), and everything is undone on every
way out: each process it started is ended by its PID, each namespace and
device it made is removed, after a failure, SIGTERM or Ctrl-C too (see
network.py for how the links are made).
"""

import argparse
import concurrent.futures
import json
import os
import random
import secrets
import shutil
import signal
import sys
import tempfile
import threading
import time

import analysis
from network import (CannotRun, Failed, Interrupted, Network, check_can_run, ip_of, log,
                     read_tail, run_quiet, wait_for)

# The process exit code for "this machine cannot run the network", which
# the test command reports as a skip.
EXIT_CANNOT_RUN = 77

P2P_PORT = 16611
RPC_PORT = 16610
# A devnet address nobody holds a key of: coinbases only need somewhere to go.
PAY_ADDRESS = "veltadev:qqqsyqcyq5rqwzqfpg9scrgwpugpzysnzs23v9ccrydpk8qarc0jqlukaexpp"
# Mainnet's GHOSTDAG K, windows and block rate, kept by name so that a change
# of devnet's own defaults never changes what this measures; devnet's easy
# genesis difficulty stays, so that a few testminers mine at the chosen rate.
OVERRIDE_DAG_PARAMS = {
    "k": 18,
    "targetTimePerBlockInMilliSeconds": 1000,
    "difficultyAdjustmentWindowSize": 2641,
    "mergeSetSizeLimit": 180,
    "finalityDuration": 86_400_000,
}
MAX_NODES = 250
# What one more node costs beside its veltad: its vde_switch and wirefilter.
LINK_RSS_MIB = 4
# Used when no earlier run measured a node.
DEFAULT_NODE_RSS_MIB = 250
# The first small run that measures a node, when no run has yet and more
# than PROBE_ABOVE nodes are asked for (the default is ample below that).
PROBE_ABOVE = 10
PROBE_NODES = 3
PROBE_SECONDS = 20


def draw_topology(nodes, degree, seed):
    """Each node picks `degree` distinct random others; the union is the set
    of undirected links. Components left apart are joined by one link each,
    so that every block can reach every node. Returns sorted (low, high)
    pairs: the higher node dials the lower one, which is listening by then."""
    rng = random.Random(seed)
    edges = set()
    for i in range(nodes):
        others = [j for j in range(nodes) if j != i]
        for j in rng.sample(others, min(degree, len(others))):
            edges.add((min(i, j), max(i, j)))
    parent = list(range(nodes))

    def find(x):
        while parent[x] != x:
            parent[x] = parent[parent[x]]
            x = parent[x]
        return x

    for a, b in edges:
        parent[find(a)] = find(b)
    for i in range(1, nodes):
        if find(i) != find(0):
            edges.add((0, i))
            parent[find(i)] = find(0)
    return sorted(edges)


def diameter(nodes, edges):
    neighbours = {i: set() for i in range(nodes)}
    for a, b in edges:
        neighbours[a].add(b)
        neighbours[b].add(a)
    longest = 0
    for start in range(nodes):
        seen = {start: 0}
        frontier = [start]
        while frontier:
            nxt = []
            for x in frontier:
                for y in neighbours[x]:
                    if y not in seen:
                        seen[y] = seen[x] + 1
                        nxt.append(y)
            frontier = nxt
        longest = max(longest, max(seen.values()))
    return longest


def machine():
    cores = len(os.sched_getaffinity(0))
    meminfo = {}
    with open("/proc/meminfo") as f:
        for line in f:
            key, value = line.split(":", 1)
            meminfo[key] = int(value.split()[0])
    return {
        "cores": cores,
        "memory_gib": meminfo["MemTotal"] / (1 << 20),
        "available_gib": meminfo.get("MemAvailable", meminfo["MemFree"]) / (1 << 20),
        "load_before": os.getloadavg()[0],
    }


def resource_guard(args, record_file):
    """Refuses a network this machine cannot hold, from the per-node RSS an
    earlier run measured (DEFAULT_NODE_RSS_MIB before any)."""
    m = machine()
    node_rss, node_cpu, source = DEFAULT_NODE_RSS_MIB, None, "a default, no run measured it yet"
    # A node grows with its DAG and its caches: a 10-minute run's nodes
    # peaked at about 2.5 times what they held after 20 s. A measurement of
    # a run as long as this one gets half again as much, a shorter one three
    # times as much.
    margin = 1.5
    try:
        with open(record_file) as f:
            record = json.load(f)
        node_rss = float(record["node_peak_rss_mib"])
        node_cpu = float(record["node_mean_cpu_percent"])
        if float(record.get("duration_s", 0)) < args.duration:
            margin = 3.0
        source = (f"measured by the {record['nodes']}-node run of {record.get('duration_s', '?')} s "
                  f"on {record['when']}, times {margin:g}")
    except (OSError, ValueError, KeyError, TypeError):
        pass
    need_mib = args.nodes * (node_rss * margin + LINK_RSS_MIB) + args.miners * 20
    have_mib = m["available_gib"] * 1024
    log(
        f"resources: {args.nodes} nodes x {node_rss:.0f} MiB per node ({source}) "
        f"-> about {need_mib / 1024:.1f} GiB needed, {have_mib / 1024:.1f} GiB available, "
        f"{m['cores']} cores"
    )
    if need_mib > 0.8 * have_mib:
        raise CannotRun(
            f"{args.nodes} nodes need about {need_mib / 1024:.1f} GiB and only "
            f"{have_mib / 1024:.1f} GiB is available (a run may take 80% of it); "
            f"choose fewer nodes with --nodes"
        )
    if node_cpu is not None:
        cores_needed = args.nodes * node_cpu / 100
        if cores_needed > m["cores"]:
            log(
                f"warning: {args.nodes} nodes at {node_cpu:.1f}% of a core each need "
                f"{cores_needed:.1f} cores and the machine has {m['cores']}: the "
                f"figures will show the machine's limit, not the network's"
            )
    return m


class Sampler(threading.Thread):
    """Samples the RSS and CPU time of the nodes and miners every two
    seconds, from /proc."""

    def __init__(self, network):
        super().__init__(daemon=True)
        self.network = network
        self.samples = {}  # name -> [(time, rss KiB, cpu s)]
        self.load = []  # the machine's 1-minute load average
        self.stop = threading.Event()

    def run(self):
        ticks = os.sysconf("SC_CLK_TCK")
        while not self.stop.wait(2.0):
            self.load.append(os.getloadavg()[0])
            for name, p, started in list(self.network.children):
                if p.poll() is not None:
                    continue
                try:
                    with open(f"/proc/{p.pid}/stat") as f:
                        fields = f.read().rsplit(")", 1)[1].split()
                    with open(f"/proc/{p.pid}/status") as f:
                        rss = next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
                except (OSError, StopIteration, ValueError):
                    continue
                if int(fields[19]) != started:
                    continue
                cpu = (int(fields[11]) + int(fields[12])) / ticks
                self.samples.setdefault(name, []).append((time.time(), rss, cpu))


class Node:
    def __init__(self, network, i, override_file):
        self.i = i
        self.network = network
        self.ns = network.node_ns(i)
        self.dir = os.path.join(network.workdir, "nodes", str(i))
        self.logdir = os.path.join(self.dir, "logs")
        self.log = os.path.join(self.logdir, "qel.log")
        self.stdout = os.path.join(self.dir, "stdout.log")
        self.override_file = override_file
        self.process = None

    def start(self, connect):
        os.makedirs(self.logdir)
        argv = [self.network.args.veltad, "--devnet", "--override-dag-params-file",
                self.override_file, "--appdir", self.dir, "--logdir", self.logdir,
                "--listen", f"{ip_of(self.i)}:{P2P_PORT}", "--rpclisten",
                f"127.0.0.1:{RPC_PORT}", "--nodnsseed", "--outpeers", "0"]
        for j in connect:
            argv += ["--connect", f"{ip_of(j)}:{P2P_PORT}"]
        self.process = self.network.start(f"node{self.i}", self.ns, argv, self.stdout)

    def log_has(self, text):
        try:
            with open(self.log, errors="replace") as f:
                return text in f.read()
        except OSError:
            return False

    def check_alive(self):
        if self.process is not None and self.process.poll() is not None:
            raise Failed(
                f"node {self.i} (PID {self.process.pid}) ended with exit code "
                f"{self.process.returncode}: {read_tail(self.stdout)}"
            )

    def ctl(self, *command, timeout=20):
        out = run_quiet(
            ["ip", "netns", "exec", self.ns, self.network.args.qelctl, "--devnet", "-s",
             f"127.0.0.1:{RPC_PORT}", "--timeout", "10", *command],
            f"qelctl {command[0]} on node {self.i}",
            timeout=timeout,
        )
        try:
            answer = json.loads(out)
        except ValueError:
            raise Failed(f"qelctl {command[0]} on node {self.i} printed no JSON: {out[:200]}")
        (value,) = answer.values()
        return value


def parallel(function, items):
    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        return list(pool.map(function, items))


def final_dag(node, genesis):
    """Every block of the node's DAG with its GHOSTDAG data, page by page."""
    dag = {}
    low = genesis
    while True:
        page = node.ctl("GetBlocks", low, "true", "false", timeout=120)
        fresh = 0
        for block in page.get("blocks", []):
            v = block["verboseData"]
            if v["hash"] in dag:
                continue
            fresh += 1
            parents = block["header"]["parents"]
            dag[v["hash"]] = {
                "parents": parents[0]["parentHashes"] if parents else [],
                "isChainBlock": bool(v["isChainBlock"]),
                "blues": v.get("mergeSetBluesHashes", []),
                "reds": v.get("mergeSetRedsHashes", []),
                "blueScore": int(v["blueScore"]),
            }
        hashes = page.get("blockHashes", [])
        if fresh == 0 or not hashes or hashes[-1] == low:
            return dag
        low = hashes[-1]


def run(args, prefix):
    workdir = tempfile.mkdtemp(prefix=f"{prefix}-", dir="/tmp")
    os.makedirs(args.out, exist_ok=True)
    open(os.path.join(args.out, "pids.txt"), "w").close()
    network = Network(args, prefix, workdir)
    failed = True
    try:
        result = drive(args, network)
        failed = False
        return result
    finally:
        # No signal may cut the undoing short; the handlers come back after.
        handlers = {}
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            handlers[sig] = signal.signal(sig, signal.SIG_IGN)
        log("stopping every process and removing the namespaces")
        problems = network.undo()
        if failed or args.keep_logs:
            try:
                keep_logs(args, workdir)
            except OSError as e:
                log(f"could not keep the nodes' logs: {e}")
        shutil.rmtree(workdir, ignore_errors=True)
        for sig, handler in handlers.items():
            signal.signal(sig, handler)
        if problems:
            raise Failed("the run left things behind: " + "; ".join(problems))
        log("nothing left behind: no process or namespace of the run remains")


def keep_logs(args, workdir):
    logs = os.path.join(args.out, "logs")
    shutil.rmtree(logs, ignore_errors=True)
    for i in range(args.nodes):
        src = os.path.join(workdir, "nodes", str(i))
        if not os.path.isdir(src):
            continue
        dst = os.path.join(logs, f"node{i}")
        os.makedirs(dst)
        for name in ("stdout.log", "miner.log"):
            if os.path.exists(os.path.join(src, name)):
                shutil.copy(os.path.join(src, name), dst)
        if os.path.isdir(os.path.join(src, "logs")):
            shutil.copytree(os.path.join(src, "logs"), os.path.join(dst, "logs"))
    log(f"the nodes' logs are in {logs}")


def drive(args, network):
    n = args.nodes
    edges = draw_topology(n, args.degree, args.seed)
    log(f"topology: seed {args.seed}, {len(edges)} links, diameter {diameter(n, edges)}")
    log("links: " + " ".join(f"{a}-{b}" for a, b in edges))
    rng = random.Random(args.seed + 1)
    miners = sorted(rng.sample(range(n), args.miners))
    log(f"miners on nodes: {' '.join(map(str, miners))}")

    log(f"making {n} namespaces and their delayed links ({args.delay:g} ms ± {args.jitter:g} ms)")
    network.build()

    override_file = os.path.join(network.workdir, "override-dag-params.json")
    with open(override_file, "w") as f:
        json.dump(OVERRIDE_DAG_PARAMS, f)
    nodes = [Node(network, i, override_file) for i in range(n)]
    degree = {i: 0 for i in range(n)}
    for a, b in edges:
        degree[a] += 1
        degree[b] += 1
    log(f"starting {n} nodes")
    for node in nodes:
        node.start([a for a, b in edges if b == node.i])
        wait_for(lambda: node.check_alive() or node.log_has("RPC Server listening on"), 60,
                 f"node {node.i} listening", lambda: read_tail(node.stdout))

    def peers(node):
        node.check_alive()
        return len(node.ctl("GetConnectedPeerInfo").get("infos", []))

    deadline = time.monotonic() + 60 + n
    while True:
        counts = parallel(peers, nodes)
        short = [f"node {i} has {c} of {degree[i]}" for i, c in enumerate(counts) if c < degree[i]]
        if not short:
            break
        if time.monotonic() > deadline:
            raise Failed("the nodes did not all connect: " + ", ".join(short[:10]))
        time.sleep(1)
    log("every link is up")

    sampler = Sampler(network)
    sampler.start()
    interval_ms = 1000.0 * args.miners / args.rate
    log(f"mining for {args.duration:g} s: {args.miners} miners, {args.rate:g} block/s together")
    mining_started = time.time()
    for i in miners:
        node = nodes[i]
        network.start(
            f"miner{i}", node.ns,
            [args.testminer, "--devnet", "--override-dag-params-file", override_file, "-s",
             f"127.0.0.1:{RPC_PORT}", "--pay", PAY_ADDRESS, "--blocks", "0", "--interval",
             str(max(1, round(interval_ms))), "--random-interval"],
            os.path.join(node.dir, "miner.log"),
        )
    end = mining_started + args.duration
    while time.time() < end:
        for name, p, _ in network.children:
            if p.poll() is not None:
                i = int(name.lstrip("minerode"))
                what = "miner.log" if name.startswith("miner") else "stdout.log"
                raise Failed(f"{name} (PID {p.pid}) ended with exit code {p.returncode}: "
                             f"{read_tail(os.path.join(nodes[i].dir, what))}")
        time.sleep(min(1.0, max(0.0, end - time.time())))
    network.stop_children("miner")
    mining_stopped = time.time()
    log("mining stopped; waiting for the nodes to agree")

    def state(node):
        node.check_alive()
        info = node.ctl("GetBlockDagInfo")
        return (int(info["blockCount"]), tuple(sorted(info["tipHashes"])),
                tuple(info["virtualParentHashes"]))

    deadline = time.monotonic() + args.settle
    while True:
        states = parallel(state, nodes)
        if len(set(states)) == 1 or time.monotonic() > deadline:
            break
        time.sleep(0.5)

    def final(node):
        sink = node.ctl("GetSelectedTipHash")["selectedTipHash"]
        template = node.ctl("GetBlockTemplate", PAY_ADDRESS, "-")
        return sink, template["block"]["header"]["utxoCommitment"]

    finals = parallel(final, nodes)
    states = parallel(state, nodes)
    # The DAG is read from its pruning point, which is genesis in a run this
    # short; genesis is the block with no parents.
    low = nodes[0].ctl("GetBlockDagInfo")["pruningPointHash"]
    dag = final_dag(nodes[0], low)
    genesis = next((h for h, d in dag.items() if not d["parents"]), low)
    sampler.stop.set()
    sampler.join()

    # Read the logs once every node has stopped writing them.
    network.stop_children("node")
    node_logs = {}
    for node in nodes:
        with open(node.log, errors="replace") as f:
            node_logs[node.i] = analysis.parse_log(f)
    if sampler.load:
        machine_info["load_during"] = [min(sampler.load), max(sampler.load)]
    return summarise(args, edges, miners, nodes, node_logs, dag, genesis, finals, states,
                     sampler.samples, mining_started, mining_stopped)


def summarise(args, edges, miners, nodes, node_logs, dag, genesis, finals, states, samples,
              mining_started, mining_stopped):
    n = args.nodes
    prop = analysis.propagation(node_logs)
    blocks = prop["blocks"]
    blue, red, pending = analysis.colouring(dag, genesis)
    parents = {h: d["parents"] for h, d in dag.items()}
    submitted = sorted(b["submitted"] for b in blocks.values())
    first = submitted[0] if submitted else mining_started
    last = submitted[-1] if submitted else mining_stopped
    span = max(1e-9, last - first)

    # Tips over time, every node's DAG sampled each half second.
    step = 0.5
    times = [first + step * k for k in range(int((last - first) / step) + 20)]
    per_node = [
        analysis.sample_steps(analysis.tips_over_time(node_logs[i][0], parents, genesis), times, 1)
        for i in range(n)
    ]
    mean_tips = [sum(col) / n for col in zip(*per_node)] if per_node else []
    max_tips = [max(col) for col in zip(*per_node)] if per_node else []
    mined_window = [k for k, t in enumerate(times) if t <= last]
    all_tips = [per_node[i][k] for i in range(n) for k in mined_window]

    everywhere = [max(info["delays"].values()) + info["submitted"] for info in blocks.values()
                  if len(info["delays"]) == n]
    all_reached = not prop["missing"] and len(blocks) > 0
    agree = len(set(finals)) == 1 and len(set(states)) == 1
    block_counts = {s[0] for s in states}
    sink_score = dag.get(finals[0][0], {}).get("blueScore", 0)

    def resources(prefix):
        rows = [(name, s) for name, s in samples.items() if name.startswith(prefix)]
        peaks = [max(r for _, r, _ in s) / 1024 for _, s in rows if s]
        cpus = []
        for _, s in rows:
            if len(s) >= 2 and s[-1][0] > s[0][0]:
                cpus.append(100 * (s[-1][2] - s[0][2]) / (s[-1][0] - s[0][0]))
        if not peaks:
            return None
        return {
            "count": len(peaks),
            "total_peak_rss_mib": sum(peaks),
            "peak_rss_mib": max(peaks),
            "mean_peak_rss_mib": sum(peaks) / len(peaks),
            "mean_cpu_percent": sum(cpus) / len(cpus) if cpus else 0.0,
            "total_cpu_percent": sum(cpus),
        }

    res = {}
    for label, prefix in (("veltad (each)", "node"), ("testminer (each)", "miner")):
        row = resources(prefix)
        if row:
            res[label] = row

    reach_ms = {}
    for f in analysis.REACH_FRACTIONS:
        row = analysis.summarise_figures(prop["reach"][f], 1000)
        row["unreached"] = prop["unreached"][f]
        reach_ms[f"{int(f * 100)}%"] = row
    non_origin = [d for info in blocks.values() for node, d in info["delays"].items()
                  if node != info["origin"]]
    summary = {
        "config": {
            "nodes": n, "degree": args.degree, "delay_ms": args.delay, "jitter_ms": args.jitter,
            "miners": args.miners, "rate": args.rate, "duration_s": args.duration,
            "seed": args.seed,
        },
        "network": "devnet with mainnet's K (18), windows and block rate, devnet's easy "
                   "proof of work",
        "machine": machine_info,
        "topology": {"edges": len(edges), "diameter": diameter(n, edges),
                     "links": [list(e) for e in edges], "miners": miners},
        "reach_ms": reach_ms,
        "arrival_ms": analysis.summarise_figures(non_origin, 1000),
        "dag": {
            "blocks": len(blocks), "rate": len(blocks) / span if len(blocks) > 1 else 0.0,
            "red": len(red), "blue": len(blue), "pending": len(pending),
            "red_share": len(red) / max(1, len(red) + len(blue)),
            "blue_score": sink_score, "blue_score_rate": sink_score / span,
            "dag_blocks": len(dag) - 1, "block_counts": sorted(block_counts),
        },
        "tips": {"mean": sum(all_tips) / len(all_tips) if all_tips else 0.0,
                 "max": max(all_tips) if all_tips else 0},
        "all_reached": all_reached,
        "missing": {b: m for b, m in list(prop["missing"].items())[:20]},
        "agree": agree,
        "sinks": sorted({s for s, _ in finals}),
        "utxo_commitments": sorted({u for _, u in finals}),
        "agreed_after_last_block_s": (max(everywhere) - last) if everywhere and all_reached
        else None,
        "resources": res,
    }
    series = {
        "pairs": sorted((info["submitted"], block, info["origin"], node, 1000 * d)
                        for block, info in blocks.items() for node, d in info["delays"].items()),
        "arrivals_ms": [1000 * d for d in non_origin],
        "reach90_ms": [1000 * d for d in prop["reach"][0.9]],
        "reach100_ms": [1000 * d for d in prop["reach"][1.0]],
        "tips_time_s": [t - first for t in times],
        "tips_mean": mean_tips,
        "tips_max": max_tips,
        "blocks_time_s": [t - first for t in submitted],
    }
    return summary, series


def quantiles(values, points=400):
    """`values` sorted and thinned to about `points` evenly ranked ones, with
    the share of values at or below each: enough for a small plot."""
    ordered = sorted(values)
    if not ordered:
        return [], []
    count = min(points, len(ordered))
    ranks = sorted({round(k * (len(ordered) - 1) / max(1, count - 1)) for k in range(count)})
    return [ordered[r] for r in ranks], [(r + 1) / len(ordered) for r in ranks]


def windows(times, values, width, combine):
    """`values` at `times` combined over windows `width` seconds wide."""
    buckets = {}
    for t, v in zip(times, values):
        buckets.setdefault(int(t // width), []).append(v)
    keys = sorted(buckets)
    return [(k + 0.5) * width for k in keys], [combine(buckets[k]) for k in keys]


def plot(series, summary, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, (left, right) = plt.subplots(1, 2, figsize=(9, 3.2), dpi=72)
    for key, label in (("arrivals_ms", "each block at each node"),
                       ("reach90_ms", "each block at 90% of nodes"),
                       ("reach100_ms", "each block at every node")):
        xs, ys = quantiles(series[key])
        if xs:
            left.step(xs, ys, where="post", label=label)
    left.set_xlabel("time since mined (ms)")
    left.set_ylabel("share")
    left.set_title("block arrival (cumulative)", fontsize=10)
    left.grid(alpha=0.3)
    left.legend(fontsize=7, loc="lower right")
    cfg = summary["config"]
    width = max(1.0, cfg["duration_s"] / 60)
    times = series["tips_time_s"]
    xs, peak = windows(times, series["tips_max"], width, max)
    right.step(xs, peak, where="mid", lw=0.8, label=f"max over nodes, per {width:g} s")
    xs, mean = windows(times, series["tips_mean"], width, lambda v: sum(v) / len(v))
    right.plot(xs, mean, lw=1.2, label=f"mean over nodes, per {width:g} s")
    right.set_xlabel("time since the first block (s)")
    right.set_ylabel("tips")
    right.set_ylim(bottom=0)
    right.set_title("DAG tips", fontsize=10)
    right.grid(alpha=0.3)
    right.legend(fontsize=7, loc="upper right")
    fig.suptitle(f"{cfg['nodes']} nodes, {cfg['delay_ms']:g}±{cfg['jitter_ms']:g} ms links, "
                 f"{cfg['rate']:g} block/s, {cfg['duration_s']:g} s", fontsize=10)
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


machine_info = {}


def parse_args(argv):
    parser = argparse.ArgumentParser(
        prog="localnet.sh",
        description="Runs many veltad nodes on this machine, each in a network namespace, "
                    "linked with delays, mines on some of them and reports how blocks spread.")
    parser.add_argument("--nodes", type=int, default=50)
    parser.add_argument("--delay", type=float, default=100.0,
                        help="one-way delay between two nodes in ms (default 100)")
    parser.add_argument("--jitter", type=float, default=20.0,
                        help="the delay's random variation in ms, plus or minus (default 20)")
    parser.add_argument("--duration", type=float, default=600.0,
                        help="seconds of mining (default 600)")
    parser.add_argument("--rate", type=float, default=1.0,
                        help="blocks per second of all miners together (default 1)")
    parser.add_argument("--miners", type=int, default=None,
                        help="nodes that mine (default 10, or every node of a smaller network)")
    parser.add_argument("--degree", type=int, default=8,
                        help="random peers each node picks (default 8)")
    parser.add_argument("--seed", type=int, default=1, help="the topology's seed (default 1)")
    parser.add_argument("--settle", type=float, default=60.0,
                        help="seconds to wait for the nodes to agree after mining (default 60)")
    parser.add_argument("--out", default=None, help="the results folder")
    parser.add_argument("--prefix", default=None,
                        help="the namespaces' name prefix (default: a random one)")
    parser.add_argument("--check", action="store_true",
                        help="fail unless every block reached every node and all nodes agree")
    parser.add_argument("--keep-logs", action="store_true",
                        help="keep the nodes' logs in the results folder")
    parser.add_argument("--no-plot", action="store_true", help="write no PNG")
    parser.add_argument("--build", required=True, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if not 2 <= args.nodes <= MAX_NODES:
        parser.error(f"--nodes must be from 2 to {MAX_NODES}")
    if args.delay < 0 or args.jitter < 0 or args.jitter > args.delay:
        parser.error("--delay must not be negative and --jitter must be from 0 to --delay")
    if args.duration <= 0 or args.rate <= 0 or args.settle < 0:
        parser.error("--duration and --rate must be positive, --settle not negative")
    if args.miners is None:
        args.miners = min(10, args.nodes)
    if not 1 <= args.miners <= args.nodes:
        parser.error("--miners must be from 1 to --nodes")
    if args.degree < 1:
        parser.error("--degree must be at least 1")
    if args.prefix is not None and not (
            args.prefix.replace("-", "").isalnum() and len(args.prefix) <= 24):
        parser.error("--prefix must be letters, digits and dashes, at most 24 of them")
    args.out = os.path.abspath(args.out or os.path.join(args.build, "localnet"))
    args.veltad = os.path.join(args.build, "veltad")
    args.qelctl = os.path.join(args.build, "cmd", "qelctl", "qelctl")
    args.testminer = os.path.join(args.build, "test", "testminer", "testminer")
    for program in (args.veltad, args.qelctl, args.testminer):
        if not os.access(program, os.X_OK):
            parser.error(f"{program} is missing: build it with ./scripts/build.sh")
    return args


def main(argv):
    args = parse_args(argv)
    prefix = args.prefix or f"qlnet-{secrets.token_hex(3)}"

    def interrupted(signum, _frame):
        raise Interrupted(signal.Signals(signum).name)

    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, interrupted)
    record_file = os.path.join(args.out, "resources.json")
    try:
        check_can_run(prefix)
        if args.nodes > PROBE_ABOVE and not os.path.exists(record_file):
            probe(args, prefix, record_file)
        machine_info.update(resource_guard(args, record_file))
        log(f"run prefix {prefix}; results in {args.out}")
        summary, series = run(args, prefix)
    except CannotRun as e:
        print(f"localnet: cannot run here: {e}", file=sys.stderr)
        return EXIT_CANNOT_RUN
    except Interrupted as e:
        print(f"localnet: stopped by {e}", file=sys.stderr)
        return 130
    except Failed as e:
        print(f"localnet: error: {e}", file=sys.stderr)
        return 1

    write_results(args, summary, series, record_file)
    text = analysis.markdown(summary)
    print(text)
    log(f"results in {args.out}")
    if args.check:
        problems = check(summary)
        if problems:
            print("localnet: check failed: " + "; ".join(problems), file=sys.stderr)
            return 1
        log("check passed: every block reached every node and all nodes agree")
    return 0


def probe(args, prefix, record_file):
    """Measures what one node takes in a small run of a few nodes, for the
    resource guard of the run asked for."""
    log(f"no run measured a node yet: first a {PROBE_NODES}-node run of {PROBE_SECONDS} s")
    small = argparse.Namespace(**vars(args))
    small.nodes, small.miners, small.degree, small.duration = PROBE_NODES, 1, 2, PROBE_SECONDS
    small.out = os.path.join(args.out, "probe")
    small.keep_logs = False
    os.makedirs(small.out, exist_ok=True)
    machine_info.update(machine())
    summary, series = run(small, prefix + "p")
    write_results(small, summary, series, record_file, plot_it=False)


def write_results(args, summary, series, record_file, plot_it=True):
    with open(os.path.join(args.out, "summary.json"), "w") as f:
        json.dump(summary, f, indent=2)
        f.write("\n")
    text = analysis.markdown(summary)
    with open(os.path.join(args.out, "summary.md"), "w") as f:
        f.write(text)
    # Every block's arrival at every node, the mining node's own at 0.
    with open(os.path.join(args.out, "arrivals.csv"), "w") as f:
        f.write("block,mined_at_node,node,arrival_ms\n")
        f.writelines(f"{block},{origin},{node},{ms:.1f}\n"
                     for _, block, origin, node, ms in series["pairs"])
    if plot_it and not args.no_plot:
        plot(series, summary, os.path.join(args.out, "localnet.png"))
    node_res = summary["resources"].get("veltad (each)")
    if node_res:
        with open(record_file, "w") as f:
            json.dump({"nodes": args.nodes, "duration_s": args.duration,
                       "when": time.strftime("%Y-%m-%d %H:%M"),
                       "node_peak_rss_mib": node_res["peak_rss_mib"],
                       "node_mean_cpu_percent": node_res["mean_cpu_percent"]}, f)
            f.write("\n")


def check(summary):
    """What the run's own checks found wrong; nothing when all hold."""
    problems = []
    if not summary["all_reached"]:
        problems.append(f"blocks that did not reach every node: {summary['missing']}")
    if summary["dag"]["blocks"] == 0:
        problems.append("no block was mined")
    if not summary["agree"]:
        problems.append(f"the nodes disagree: sinks {summary['sinks']}, UTXO commitments "
                        f"{summary['utxo_commitments']}, block counts "
                        f"{summary['dag']['block_counts']}")
    if summary["dag"]["dag_blocks"] != summary["dag"]["blocks"]:
        problems.append(f"the DAG holds {summary['dag']['dag_blocks']} blocks besides "
                        f"genesis and {summary['dag']['blocks']} were mined")
    return problems


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
