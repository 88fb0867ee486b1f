"""Tests of the local network's figures on small made-up logs and DAGs."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import analysis  # noqa: E402

A = "a" * 64
B = "b" * 64
C = "c" * 64
D = "d" * 64
G = "0" * 64


def line(clock, text):
    return f"2026-12-27 10:00:{clock} [INF] RPCS: {text}\n"


class ParseLogTest(unittest.TestCase):
    def test_arrivals_and_submissions(self):
        lines = [
            line("01.000", f"Accepted block {A} via submitBlock"),
            line("01.250", f"Accepted block {B} via relay"),
            line("01.500", f"Unorphaned block {C}"),
            # A later line of a block already added does not move its time.
            line("02.000", f"Accepted block {B} via relay"),
            line("02.100", "Ignoring duplicate block " + A),
            f"2026-12-27 10:00:03.000 [INF] RPCS: Accepted block {D} via rel",  # torn
            "garbage\n",
        ]
        arrivals, submitted = analysis.parse_log(lines)
        self.assertEqual(set(arrivals), {A, B, C})
        self.assertAlmostEqual(arrivals[B] - arrivals[A], 0.25, places=6)
        self.assertAlmostEqual(arrivals[C] - arrivals[A], 0.5, places=6)
        self.assertEqual(submitted, {A})


class PercentileTest(unittest.TestCase):
    def test_table(self):
        cases = [
            ([], 50, None),
            ([7], 95, 7),
            ([1, 2, 3, 4], 50, 2.5),
            ([4, 1, 3, 2], 100, 4),
            ([4, 1, 3, 2], 0, 1),
            (list(range(101)), 95, 95),
        ]
        for values, p, want in cases:
            with self.subTest(values=values, p=p):
                self.assertEqual(analysis.percentile(values, p), want)


class PropagationTest(unittest.TestCase):
    def test_reach_times_count_the_origin_and_missing_nodes(self):
        # Four nodes. A is mined at node 0 at t=10 and reaches 1, 2, 3 after
        # 0.1, 0.2 and 0.4 s; B is mined at node 3 and never reaches node 1.
        logs = {
            0: ({A: 10.0, B: 20.3}, {A}),
            1: ({A: 10.1}, set()),
            2: ({A: 10.2, B: 20.2}, set()),
            3: ({A: 10.4, B: 20.0}, {B}),
        }
        prop = analysis.propagation(logs)
        self.assertEqual(prop["blocks"][A]["origin"], 0)
        self.assertEqual(prop["blocks"][B]["origin"], 3)
        self.assertEqual(prop["missing"], {B: [1]})
        # 50% of four nodes is two: the origin and the first other.
        self.assertAlmostEqual(prop["reach"][0.5][0], 0.1)
        self.assertAlmostEqual(prop["reach"][0.5][1], 0.2)
        # 90% of four rounds up to all four.
        self.assertEqual(len(prop["reach"][0.9]), 1)
        self.assertAlmostEqual(prop["reach"][0.9][0], 0.4)
        self.assertEqual(prop["unreached"], {0.5: 0, 0.9: 1, 1.0: 1})

    def test_a_block_submitted_at_two_nodes_counts_from_the_first(self):
        logs = {0: ({A: 5.0}, {A}), 1: ({A: 4.0}, {A})}
        prop = analysis.propagation(logs)
        self.assertEqual(prop["blocks"][A]["origin"], 1)
        self.assertEqual(prop["blocks"][A]["delays"], {0: 1.0, 1: 0.0})


class ColouringTest(unittest.TestCase):
    def test_chain_blocks_decide_and_unmerged_blocks_are_pending(self):
        # G <- A <- C (chain), B beside A is merged red by C; D beside C is
        # a tip no chain block merged. B's own view (blue A) does not count.
        dag = {
            G: {"parents": [], "isChainBlock": True, "blues": [], "reds": []},
            A: {"parents": [G], "isChainBlock": True, "blues": [G], "reds": []},
            B: {"parents": [G], "isChainBlock": False, "blues": [G], "reds": []},
            C: {"parents": [A, B], "isChainBlock": True, "blues": [A], "reds": [B]},
            D: {"parents": [A], "isChainBlock": False, "blues": [A], "reds": []},
        }
        blue, red, pending = analysis.colouring(dag, G)
        self.assertEqual(blue, {A, C})
        self.assertEqual(red, {B})
        self.assertEqual(pending, {D})


class TipsTest(unittest.TestCase):
    def test_tips_after_each_block(self):
        parents = {A: [G], B: [G], C: [A, B], D: [C]}
        arrivals = {A: 1.0, B: 1.5, C: 2.0, D: 3.0}
        series = analysis.tips_over_time(arrivals, parents, G)
        self.assertEqual(series, [(1.0, 1), (1.5, 2), (2.0, 1), (3.0, 1)])
        self.assertEqual(
            analysis.sample_steps(series, [0.5, 1.0, 1.7, 2.5, 9.0], 1), [1, 1, 2, 1, 1]
        )


class MarkdownTest(unittest.TestCase):
    def test_a_run_with_gaps_renders(self):
        row = {"p50": None, "p95": None, "max": None, "unreached": 3}
        summary = {
            "config": {"nodes": 5, "degree": 2, "delay_ms": 50.0, "jitter_ms": 10.0,
                       "miners": 2, "rate": 1.0, "duration_s": 60.0},
            "network": "devnet",
            "machine": {"cores": 8, "memory_gib": 24.0, "load_before": 1.5},
            "topology": {"edges": 6, "diameter": 2},
            "reach_ms": {"50%": {"p50": 150.0, "p95": 170.0, "max": 180.0, "unreached": 0},
                         "100%": row},
            "dag": {"blocks": 3, "rate": 1.0, "red": 0, "red_share": 0.0, "pending": 1,
                    "blue_score_rate": 1.0, "blue_score": 3},
            "tips": {"mean": 1.2, "max": 2},
            "all_reached": False,
            "agree": False,
            "resources": {},
        }
        text = analysis.markdown(summary)
        self.assertIn("| 100% of the nodes | - | - | - | 3 |", text)
        self.assertIn("| nodes agree at the end | no |", text)


if __name__ == "__main__":
    unittest.main()
