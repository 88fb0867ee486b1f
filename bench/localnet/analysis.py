"""What a run of the local network measured, computed from the nodes' logs
and the final DAG: pure functions, no processes, so that they are tested on
small made-up inputs (analysis_test.py).

Times are seconds since the epoch as the nodes' log timestamps give them;
every node runs on the same machine, so they share one clock.
"""

import math
import re
from datetime import datetime

# "2026-12-27 17:05:21.447 [INF] RPCS: Accepted block <hash> via submitBlock"
_LINE = re.compile(
    r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}) \[\w+\] \w+: "
    r"(?:Accepted block ([0-9a-f]{64}) via (submitBlock|relay)|Unorphaned block ([0-9a-f]{64}))$"
)

# The fractions of the nodes whose reach time is reported.
REACH_FRACTIONS = (0.5, 0.9, 1.0)


def parse_log(lines):
    """Reads one node's log. Returns (arrivals, submitted): the first time
    each block was added to the node's DAG, and the blocks handed to it by
    a miner. Lines of other shapes, and a torn last line, are skipped."""
    arrivals = {}
    submitted = set()
    for line in lines:
        m = _LINE.match(line.rstrip("\n"))
        if not m:
            continue
        try:
            when = datetime.strptime(m.group(1), "%Y-%m-%d %H:%M:%S.%f").timestamp()
        except ValueError:
            continue
        block = m.group(2) or m.group(4)
        arrivals.setdefault(block, when)
        if m.group(3) == "submitBlock":
            submitted.add(block)
    return arrivals, submitted


def percentile(values, p):
    """The p-th percentile (0-100) of `values`, interpolated between the two
    nearest ranks; None for no values."""
    if not values:
        return None
    ordered = sorted(values)
    rank = (len(ordered) - 1) * p / 100.0
    low = math.floor(rank)
    high = math.ceil(rank)
    return ordered[low] + (ordered[high] - ordered[low]) * (rank - low)


def propagation(node_logs):
    """`node_logs` maps each node to its (arrivals, submitted). Returns a
    dict with, for every block some node submitted:
      "blocks": {hash: {"origin", "submitted", "delays": {node: seconds}}}
      "missing": {hash: [nodes the block never reached]}
      "reach": {fraction: [seconds to reach that fraction of the nodes, for
                each block that did]}
      "unreached": {fraction: count of blocks that never did}
    A node counts as reached at its arrival time; the submitting node at
    delay 0."""
    nodes = sorted(node_logs)
    total = len(nodes)
    blocks = {}
    for node in nodes:
        arrivals, submitted = node_logs[node]
        for block in submitted:
            when = arrivals[block]
            known = blocks.get(block)
            # A block submitted twice counts from its first submission.
            if known is None or when < known["submitted"]:
                blocks[block] = {"origin": node, "submitted": when}
    missing = {}
    reach = {f: [] for f in REACH_FRACTIONS}
    unreached = {f: 0 for f in REACH_FRACTIONS}
    for block, info in blocks.items():
        delays = {}
        for node in nodes:
            arrived = node_logs[node][0].get(block)
            if arrived is None:
                missing.setdefault(block, []).append(node)
            else:
                delays[node] = max(0.0, arrived - info["submitted"])
        info["delays"] = delays
        ordered = sorted(delays.values())
        for f in REACH_FRACTIONS:
            needed = max(1, math.ceil(f * total - 1e-9))
            if len(ordered) >= needed:
                reach[f].append(ordered[needed - 1])
            else:
                unreached[f] += 1
    return {"blocks": blocks, "missing": missing, "reach": reach, "unreached": unreached}


def colouring(dag, genesis):
    """`dag` maps each block to its final GHOSTDAG data as the RPC gives it:
    {"parents", "isChainBlock", "blues", "reds", "blueScore"}. A block's
    final colour is the one the chain block that merged it gave it; blocks
    no chain block merged yet (the tips' side branches) are pending.
    Returns (blue, red, pending) sets, genesis left out."""
    blue = set()
    red = set()
    for data in dag.values():
        if not data["isChainBlock"]:
            continue
        blue.update(data["blues"])
        red.update(data["reds"])
    chain = {h for h, d in dag.items() if d["isChainBlock"]}
    blue |= chain
    blue.discard(genesis)
    red.discard(genesis)
    pending = set(dag) - blue - red - {genesis}
    return blue, red, pending


def tips_over_time(arrivals, parents, genesis):
    """The tips count of one node's DAG after each block it added: a list of
    (time, tips), in time order, starting from the lone genesis. Blocks
    whose parents are unknown count as tips with no parent."""
    events = sorted((when, block) for block, when in arrivals.items())
    tips = {genesis}
    series = []
    for when, block in events:
        for parent in parents.get(block, ()):
            tips.discard(parent)
        tips.add(block)
        series.append((when, len(tips)))
    return series


def sample_steps(series, times, initial):
    """The value of a step function given as (time, value) changes, in time
    order, at each of `times` (ascending); `initial` before the first
    change."""
    out = []
    i = 0
    value = initial
    for t in times:
        while i < len(series) and series[i][0] <= t:
            value = series[i][1]
            i += 1
        out.append(value)
    return out


def summarise_figures(values, scale=1.0):
    """p50, p95 and max of `values` times `scale`, rounded; None where there
    are none."""

    def rounded(v):
        return None if v is None else round(v * scale, 1)

    return {
        "p50": rounded(percentile(values, 50)),
        "p95": rounded(percentile(values, 95)),
        "max": rounded(max(values) if values else None),
    }


def markdown(summary):
    """The Markdown summary of a run from its JSON summary."""
    s = summary
    cfg = s["config"]
    lines = [
        "| run | |",
        "| --- | --- |",
        f"| nodes, links | {cfg['nodes']} nodes, each linked to {cfg['degree']} random others "
        f"({s['topology']['edges']} links, diameter {s['topology']['diameter']}), "
        f"{cfg['delay_ms']:g} ms ± {cfg['jitter_ms']:g} ms one way |",
        f"| mining | {cfg['miners']} miners, {cfg['rate']:g} block/s together, "
        f"{cfg['duration_s']:g} s on {s['network']} |",
        f"| machine | {s['machine']['cores']} cores, {s['machine']['memory_gib']:.1f} GiB, "
        f"load average {s['machine']['load_before']:.1f} before the run{_load(s)} |",
        "",
        "| time to reach | p50 (ms) | p95 (ms) | max (ms) | blocks that never did |",
        "| --- | --- | --- | --- | --- |",
    ]
    for key, row in s["reach_ms"].items():
        lines.append(
            f"| {key} of the nodes | {_cell(row['p50'])} | {_cell(row['p95'])} | "
            f"{_cell(row['max'])} | {row['unreached']} |"
        )
    d = s["dag"]
    lines += [
        "",
        "| DAG | |",
        "| --- | --- |",
        f"| blocks mined | {d['blocks']} ({d['rate']:.2f} block/s measured) |",
        f"| red blocks | {d['red']} ({100 * d['red_share']:.2f}%), {d['pending']} not yet merged |",
        f"| blue score growth | {d['blue_score_rate']:.2f} per second (final blue score "
        f"{d['blue_score']}) |",
        f"| tips | mean {s['tips']['mean']:.2f}, max {s['tips']['max']} over all nodes |",
        f"| every block at every node | {'yes' if s['all_reached'] else 'no'} |",
        f"| nodes agree at the end | {'yes' if s['agree'] else 'no'}"
        f"{_agreement(s)} |",
        "",
        "| per process | peak RSS (MiB) | mean CPU (% of a core) |",
        "| --- | --- | --- |",
    ]
    for name, row in s["resources"].items():
        lines.append(f"| {name} | {row['peak_rss_mib']:.0f} | {row['mean_cpu_percent']:.1f} |")
    for name, row in s["resources"].items():
        if "count" in row:
            lines.append(
                f"| all {row['count']} {name.split()[0]} together | {row['total_peak_rss_mib']:.0f} "
                f"| {row['total_cpu_percent']:.1f} |"
            )
    return "\n".join(lines) + "\n"


def _load(s):
    during = s["machine"].get("load_during")
    if not during:
        return ""
    return f", {during[0]:.1f} to {during[1]:.1f} during it"


def _cell(value):
    return "-" if value is None else f"{value:.0f}"


def _agreement(s):
    after = s.get("agreed_after_last_block_s")
    if after is None:
        return ""
    return f", every node had every block {after:.2f} s after the last one was mined"
