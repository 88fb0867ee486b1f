#!/usr/bin/env python3
"""Runs check_levels.py on small trees written to a temporary folder."""

import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_levels.py")

TABLE = """\
0 util
0 util/panics
1 infrastructure/logger
2 domain/consensus/model
3 domain/consensus/processes
4 domain
4 domain/miningmanager
5 app/appmessage
5 infrastructure/network/netadapter
6 cmd/qelwallet
6 .
allow util/panics infrastructure/logger
forbid domain/consensus/processes app
forbid domain <grpcpp/
forbid-reach cmd/qelwallet domain/miningmanager
"""

# A tree that keeps every rule of TABLE.
CLEAN = {
    "util/errors/errors.h": '#include <string>\n',
    "util/panics/panics.h": '#include "infrastructure/logger/logger.h"\n',
    "infrastructure/logger/logger.h": '#include "util/errors/errors.h"\n',
    "domain/consensus/model/model.h": '#include "util/errors/errors.h"\n#include "gen.pb.h"\n',
    "domain/consensus/processes/ghostdag/ghostdag.cpp":
        '#include "domain/consensus/model/model.h"\n#include "domain/consensus/processes/x.h"\n',
    "domain/domain.h": '#include "domain/consensus/model/model.h"\n',
    "app/appmessage/message.h": '#include "domain/consensus/model/model.h"\n',
    "infrastructure/network/netadapter/server.cpp":
        '#include <grpcpp/grpcpp.h>\n#include "app/appmessage/message.h"\n',
    "cmd/qelwallet/main.cpp": '#include "app/appmessage/message.h"\n',
    "main.cpp": '#include "domain/domain.h"\n',
    # A test may use fixtures from above its own level.
    "util/errors/errors_test.cpp": '#include "domain/domain.h"\n',
}


class CheckLevelsTest(unittest.TestCase):
    def run_check(self, files, table=TABLE):
        with tempfile.TemporaryDirectory() as root:
            for rel, text in files.items():
                path = os.path.join(root, rel)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w", encoding="utf-8") as f:
                    f.write(text)
            table_path = os.path.join(root, "levels.txt")
            with open(table_path, "w", encoding="utf-8") as f:
                f.write(table)
            done = subprocess.run([sys.executable, SCRIPT, "--root", root, "--table", table_path],
                                  capture_output=True, text=True, timeout=60)
            return done.returncode, done.stderr

    def test_clean_tree_passes(self):
        self.assertEqual(self.run_check(CLEAN), (0, ""))

    def test_faults(self):
        cases = [
            ("upward edge",
             {"domain/consensus/model/bad.h": '#include "domain/domain.h"\n'},
             "domain/consensus/model/bad.h:1: domain/consensus/model (level 2) includes "
             "domain/domain.h of domain (level 4), an upward edge not in the allow-list"),
            ("upward edge after other lines, with spaces in the directive",
             {"util/x.cpp": '// text\n#include <vector>\n  #  include "infrastructure/logger/l.h"\n'},
             "util/x.cpp:3: util (level 0) includes infrastructure/logger/l.h of "
             "infrastructure/logger (level 1), an upward edge not in the allow-list"),
            ("the allow-list names one module, not its neighbours",
             {"util/y.h": '#include "infrastructure/logger/logger.h"\n'},
             "util/y.h:1: util (level 0) includes infrastructure/logger/logger.h"),
            ("forbidden include below the rule's module, even on an allowed edge",
             {"domain/consensus/processes/flows/f.cpp": '#include "app/appmessage/message.h"\n'},
             "domain/consensus/processes/flows/f.cpp:1: domain/consensus/processes must not "
             "include app/ (app/appmessage/message.h)",
             TABLE + "allow domain/consensus/processes app/appmessage\n"),
            ("forbidden third-party header",
             {"domain/grpc.cpp": '#include <grpcpp/server.h>\n'},
             "domain/grpc.cpp:1: domain must not include <grpcpp/server.h>"),
            ("forbidden include in a test as well",
             {"domain/t_test.cpp": '#include <grpcpp/server.h>\n'},
             "domain/t_test.cpp:1: domain must not include <grpcpp/server.h>"),
            ("a program reaches a module through another",
             {"app/appmessage/convert.cpp": '#include "domain/miningmanager/mempool/pool.h"\n'},
             "app/appmessage/convert.cpp:1: cmd/qelwallet must not reach domain/miningmanager "
             "(cmd/qelwallet -> app/appmessage -> domain/miningmanager)"),
            ("a file no row holds",
             {"tools/gen.cpp": "int main() {}\n"},
             "tools/gen.cpp: no module of the level table holds this file"),
        ]
        for name, extra, expected, *table in cases:
            with self.subTest(name):
                rc, err = self.run_check({**CLEAN, **extra}, *table)
                self.assertEqual(rc, 1, err)
                self.assertIn(expected, err)
                self.assertIn("level check failed: 1 fault(s)", err)

    def test_programs_take_nothing_from_test_fixtures(self):
        # The committed table, on a scratch tree: a program directory that
        # includes a test fixture fails; a test program may use the programs'
        # modules.
        with open(os.path.join(os.path.dirname(SCRIPT), "levels.txt"), encoding="utf-8") as f:
            real = f.read()
        fixture = {"test/testminer/miner.h": '#include "util/errors/errors.h"\n',
                   "util/errors/errors.h": "#include <string>\n"}
        self.assertEqual(self.run_check(fixture, real), (0, ""))
        for program in ("cmd/qelctl/main.cpp", "cmd/qelwallet/daemon/server/server.cpp", "main.cpp"):
            with self.subTest(program):
                rc, err = self.run_check({**fixture, program: '#include "test/testminer/miner.h"\n'},
                                         real)
                self.assertEqual(rc, 1, err)
                self.assertIn("must not include test/ (test/testminer/miner.h)", err)

    def test_allowed_edge_passes_and_fails_without_its_entry(self):
        self.assertEqual(self.run_check(CLEAN)[0], 0)
        rc, err = self.run_check(CLEAN, TABLE.replace("allow util/panics infrastructure/logger\n",
                                                      ""))
        self.assertEqual(rc, 1)
        self.assertIn("util/panics/panics.h:1: util/panics (level 0) includes", err)

    def test_unreadable_tables(self):
        cases = [
            ("a line of no known form", TABLE + "up util app\n", "levels.txt:16: cannot read line: "
             "up util app"),
            ("a module twice", TABLE + "7 util\n", "levels.txt:16: module util listed twice"),
            ("an allowed edge to an unknown module", TABLE + "allow util nowhere\n",
             "allowed edge util -> nowhere names unknown module nowhere"),
            ("a rule for an unknown module", TABLE + "forbid nowhere app\n",
             "rule for unknown module nowhere"),
        ]
        for name, table, expected in cases:
            with self.subTest(name):
                rc, err = self.run_check(CLEAN, table)
                self.assertEqual(rc, 2, err)
                self.assertIn(expected, err)

    def test_missing_table(self):
        done = subprocess.run([sys.executable, SCRIPT, "--root", os.path.dirname(SCRIPT),
                               "--table", "/nonexistent/levels.txt"],
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 2)
        self.assertIn("/nonexistent/levels.txt: cannot read the level table", done.stderr)


if __name__ == "__main__":
    unittest.main()
