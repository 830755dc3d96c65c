"""Tests of the evaluation's arithmetic (run: python3 -m unittest discover -s tools/eval)."""

import unittest

import evallib


class RocAuc(unittest.TestCase):
    def test_counts_pairs_ranked_right_and_ties_as_half(self):
        # (positives, negatives, AUC): pairs (p, n) with p > n count 1, p == n 1/2.
        cases = [
            ([3, 4], [1, 2], 1.0),
            ([1, 2], [3, 4], 0.0),
            ([2, 2], [2, 2], 0.5),
            # 5 beats 1 and 3 and ties 5; 2 beats 1 only: (2 + 0.5 + 1) / 6.
            ([5, 2], [1, 3, 5], 3.5 / 6),
            ([10, 20, 30], [15], 2 / 3),
        ]
        for pos, neg, auc in cases:
            with self.subTest(pos=pos, neg=neg):
                self.assertAlmostEqual(evallib.roc_auc(pos, neg), auc)

    def test_matches_the_area_under_the_curve(self):
        pos, neg = [0.9, 0.8, 0.8, 0.3, 0.1], [0.8, 0.5, 0.2, 0.1]
        fpr, tpr = evallib.roc_curve(pos, neg)
        area = sum((fpr[i] - fpr[i - 1]) * (tpr[i] + tpr[i - 1]) / 2 for i in range(1, len(fpr)))
        self.assertAlmostEqual(area, evallib.roc_auc(pos, neg))
        self.assertEqual((fpr[0], tpr[0], fpr[-1], tpr[-1]), (0.0, 0.0, 1.0, 1.0))

    def test_empty_side_has_no_auc(self):
        self.assertIsNone(evallib.roc_auc([], [1]))
        self.assertIsNone(evallib.roc_auc([1], []))


class Percentile(unittest.TestCase):
    def test_interpolates_between_ranks(self):
        for values, q, expected in [([1, 2, 3, 4], 50, 2.5), ([5], 97, 5), ([0, 10], 97, 9.7), ([3, 1, 2], 0, 1)]:
            with self.subTest(values=values, q=q):
                self.assertAlmostEqual(evallib.percentile(values, q), expected)
        self.assertIsNone(evallib.percentile([], 50))


class Shifts(unittest.TestCase):
    def test_shift_that_moves_b_back_onto_a(self):
        # B moved up 4 is moved back by -4; up -5 (down 5) by +5; a tritone stays +6.
        for up, k in [(0, 0), (4, -4), (-5, 5), (6, 6), (-6, 6), (1, -1), (5, -5)]:
            with self.subTest(up=up):
                self.assertEqual(evallib.relative_shift(up), k)


class Tempos(unittest.TestCase):
    def test_estimate_against_the_truth(self):
        cases = [(110, 110, "right"), (104, 110, "right"), (134, 110, "off"), (220, 110, "octave"),
                 (56, 112, "octave"), (150, 100, "third"), (140, 105, "third"), (75, 100, "third"),
                 (66, 100, "third"), (120, 100, "off"), (0, 100, "off"), (100, None, "off")]
        for est, true, label in cases:
            with self.subTest(est=est, true=true):
                self.assertEqual(evallib.tempo_error(est, true), label)

    def test_only_selects_by_any_of_its_texts(self):
        self.assertTrue(evallib.selected("cover-03", None))
        self.assertTrue(evallib.selected("cover-03", "chart,cover"))
        self.assertFalse(evallib.selected("sample-03-pitch+1", "chart,cover"))
        self.assertFalse(evallib.selected("cover-03", "chart,"))


class SampleGroups(unittest.TestCase):
    def test_excerpt_change_and_the_direction_from_a_to_b(self):
        # An excerpt slowed down and held in A: B is the faster one.
        cases = [
            ({"kind": "speed", "amount": 0.9, "speed": 0.9, "semitones": -1.8, "level_db": 0},
             ["slowed down, pitch with it", "B slower", "0 dB"]),
            ({"kind": "speed", "amount": 0.9, "speed": 1 / 0.9, "semitones": 1.8, "level_db": -6},
             ["slowed down, pitch with it", "B faster", "-6 dB"]),
            ({"kind": "pitch", "amount": -3, "speed": 1.0, "semitones": 3, "level_db": -12},
             ["lowered", "B higher", "-12 dB"]),
            ({"kind": "pitch", "amount": 2, "speed": 1.0, "semitones": 2, "level_db": 0}, ["raised", "B higher", "0 dB"]),
            ({"kind": "tempo", "amount": 1.25, "speed": 0.8, "semitones": 0, "level_db": 0},
             ["faster tempo", "B slower", "0 dB"]),
            ({"kind": "none", "amount": 1.0, "speed": 1.0, "semitones": 0, "level_db": 0},
             ["unchanged", "unchanged", "0 dB"]),
        ]
        for truth, labels in cases:
            with self.subTest(truth=truth):
                self.assertEqual([label for _, label in evallib.sample_groups(truth)], labels)


class Charts(unittest.TestCase):
    def test_bars_repeats_and_no_chord(self):
        text = "# metre: 4/4\n0.0\tsilence\n1.0\tA, intro, | C:maj G:7 | A:min . F:maj7/3 . | x2\n9.0\t| N |\n"
        beats = evallib.chart_beats(text)
        c, g7, am, fmaj7 = (0, (0, 4, 7)), (7, (0, 4, 7, 10)), (9, (0, 3, 7)), (5, (0, 4, 7, 11))
        line = [c, c, g7, g7, am, am, fmaj7, fmaj7]
        self.assertEqual(beats, line * 2 + [None] * 4)

    def test_roots_with_accidentals(self):
        self.assertEqual(evallib.parse_chord("Bb:min")[0], 10)
        self.assertEqual(evallib.parse_chord("F#:7")[0], 6)
        self.assertEqual(evallib.parse_chord("Cb")[0], 11)
        self.assertIsNone(evallib.parse_chord("N"))


class Verdicts(unittest.TestCase):
    def test_bands_in_order(self):
        self.assertEqual(evallib.verdict_rank("Unrelated"), 0)
        self.assertEqual(evallib.verdict_rank("Near-identical or shared recording"), 5)
        with self.assertRaises(ValueError):
            evallib.verdict_rank("Maybe")


if __name__ == "__main__":
    unittest.main()
