#!/usr/bin/env python3
"""Checks the include graph against the committed level table.

Every source file belongs to the module of the deepest table row whose
directory holds it; every `#include "dir/..."` names the module of the deepest
row that is a prefix of its path. An include may point at the same level or
below; one that points upward fails unless the table's allow-list records that
very edge. The table's rules fail an include whatever the levels say:

  forbid FROM TARGET        no file of FROM includes TARGET directly
  forbid-reach FROM TARGET  FROM does not reach TARGET through any chain of
                            module edges (for programs that must not link it)

TARGET is a module directory ("app/"), or an angle include prefix
("<grpcpp/") for third-party headers. Quoted includes that no row covers
(generated or third-party headers) are left alone.

Usage: check_levels.py [--root DIR] [--table FILE]
Exits 0 when the graph holds, 1 with one line per fault otherwise, 2 when the
table itself cannot be read.
"""

import argparse
import os
import re
import subprocess
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
SOURCE_SUFFIXES = (".h", ".cpp")
TEST_SUFFIXES = ("_test.cpp", "_test_helper.cpp", "_fuzz.cpp")


class TableError(Exception):
    pass


def load_table(path):
    """Reads the table: `level DIR`, `allow FROM TO`, `forbid FROM TARGET`,
    `forbid-reach FROM TARGET`; `#` starts a comment."""
    levels, allows, forbids, reaches = {}, set(), [], []
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.readlines()
    except OSError as e:
        raise TableError(f"{path}: cannot read the level table: {e.strerror}")
    for number, raw in enumerate(lines, 1):
        words = raw.split("#", 1)[0].split()
        if not words:
            continue
        where = f"{path}:{number}"
        kind = words[0]
        if kind.isdigit() and len(words) == 2:
            module = words[1].strip("/")
            if module in levels:
                raise TableError(f"{where}: module {module} listed twice")
            levels[module] = int(kind)
        elif kind == "allow" and len(words) == 3:
            allows.add((words[1].strip("/"), words[2].strip("/")))
        elif kind in ("forbid", "forbid-reach") and len(words) == 3:
            target = words[2]
            if not target.startswith("<"):
                target = target.strip("/")
            (forbids if kind == "forbid" else reaches).append((words[1].strip("/"), target))
        else:
            raise TableError(f"{where}: cannot read line: {raw.strip()}")
    for src, dst in allows:
        for m in (src, dst):
            if m not in levels:
                raise TableError(f"{path}: allowed edge {src} -> {dst} names unknown module {m}")
    for src, _ in forbids + reaches:
        if src not in levels:
            raise TableError(f"{path}: rule for unknown module {src}")
    return levels, allows, forbids, reaches


def module_of(path, levels, top_files=True):
    """The deepest table row holding `path`, or None. Only source files belong
    to "."; an include without a directory is a generated or third-party
    header."""
    parts = path.split("/")
    for n in range(len(parts) - 1, 0, -1):
        candidate = "/".join(parts[:n])
        if candidate in levels:
            return candidate
    if top_files and len(parts) == 1 and "." in levels:
        return "."
    return None


def under(module, prefix):
    return module == prefix or module.startswith(prefix + "/")


def is_test_source(path):
    """Tests, test helpers and fuzz targets are executables of their own: they
    may use fixtures from any level and take no part in the module graph, but
    the forbid rules hold for them too."""
    return os.path.basename(path).endswith(TEST_SUFFIXES)


def list_sources(root):
    """Tracked and untracked-but-not-ignored sources under a git work tree, or
    every source below `root` when it is not one."""
    try:
        out = subprocess.run(
            ["git", "-C", root, "ls-files", "--cached", "--others", "--exclude-standard", "-z"],
            check=True, capture_output=True).stdout.decode()
        top = subprocess.run(["git", "-C", root, "rev-parse", "--show-toplevel"], check=True,
                             capture_output=True).stdout.decode().strip()
        if os.path.realpath(top) == os.path.realpath(root):
            return sorted(p for p in out.split("\0")
                          if p.endswith(SOURCE_SUFFIXES) and os.path.isfile(os.path.join(root, p)))
    except (OSError, subprocess.CalledProcessError):
        pass
    found = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = sorted(d for d in dirnames if not d.startswith("."))
        for name in filenames:
            if name.endswith(SOURCE_SUFFIXES):
                found.append(os.path.relpath(os.path.join(dirpath, name), root).replace(os.sep, "/"))
    return sorted(found)


def check(root, table_path):
    levels, allows, forbids, reaches = load_table(table_path)
    faults = []
    graph = {}  # module -> {included module: first "file:line" that makes the edge}
    for rel in list_sources(root):
        src = module_of(rel, levels)
        if src is None:
            faults.append(f"{rel}: no module of the level table holds this file")
            continue
        try:
            with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
                lines = f.readlines()
        except OSError as e:
            faults.append(f"{rel}: cannot read: {e.strerror}")
            continue
        test = is_test_source(rel)
        for number, line in enumerate(lines, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            where = f"{rel}:{number}"
            delim, target = m.groups()
            if delim == "<":
                for fsrc, ftarget in forbids:
                    if ftarget.startswith("<") and under(src, fsrc) and \
                            target.startswith(ftarget[1:]):
                        faults.append(f"{where}: {src} must not include <{target}>")
                continue
            dst = module_of(target, levels, top_files=False)
            if dst is None or dst == src:
                continue
            for fsrc, ftarget in forbids:
                if not ftarget.startswith("<") and under(src, fsrc) and under(dst, ftarget):
                    faults.append(f"{where}: {src} must not include {ftarget}/ ({target})")
            if test:
                continue
            graph.setdefault(src, {}).setdefault(dst, where)
            if levels[dst] > levels[src] and (src, dst) not in allows:
                faults.append(f"{where}: {src} (level {levels[src]}) includes {target} of {dst} "
                              f"(level {levels[dst]}), an upward edge not in the allow-list")
    for fsrc, ftarget in reaches:
        for start in sorted(m for m in graph if under(m, fsrc)):
            path = reach(graph, start, lambda m: under(m, ftarget))
            if path:
                chain = " -> ".join(path)
                faults.append(f"{graph[path[-2]][path[-1]]}: {fsrc} must not reach {ftarget} "
                              f"({chain})")
    return faults


def reach(graph, start, is_target):
    """A shortest module chain from `start` to a module `is_target` accepts."""
    seen, frontier = {start: None}, [start]
    while frontier:
        nxt = []
        for m in frontier:
            for d in sorted(graph.get(m, {})):
                if d in seen:
                    continue
                seen[d] = m
                if is_target(d):
                    path = [d]
                    while seen[path[-1]] is not None:
                        path.append(seen[path[-1]])
                    return path[::-1]
                nxt.append(d)
        frontier = nxt
    return None


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--root", default=os.path.dirname(here))
    parser.add_argument("--table", default=os.path.join(here, "levels.txt"))
    args = parser.parse_args()
    try:
        faults = check(args.root, args.table)
    except TableError as e:
        print(e, file=sys.stderr)
        return 2
    for fault in faults:
        print(fault, file=sys.stderr)
    if faults:
        print(f"level check failed: {len(faults)} fault(s)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
