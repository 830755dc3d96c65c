"""The evaluation's arithmetic: ranks, ROC curves, percentiles and chord charts.

Kept apart from the corpus builder and the runner so it can be tested
without audio tools.
"""

import math
import re

# Verdict bands of the headline score, lowest first.
VERDICTS = [
    (0.0, "Unrelated"),
    (15.0, "Little in common"),
    (30.0, "Some shared material"),
    (50.0, "Strong similarity"),
    (70.0, "Very strong similarity"),
    (85.0, "Near-identical or shared recording"),
]


def verdict_rank(label):
    """Position of a verdict label in the bands, 0 = Unrelated."""
    for i, (_, name) in enumerate(VERDICTS):
        if name == label:
            return i
    raise ValueError("unknown verdict: %r" % label)


def roc_auc(positives, negatives):
    """Probability that a positive scores above a negative, ties counting half
    (the Mann-Whitney statistic). None when either side is empty."""
    if not positives or not negatives:
        return None
    pooled = sorted([(s, 1) for s in positives] + [(s, 0) for s in negatives])
    # Average ranks (1-based) over tied scores.
    ranks = [0.0] * len(pooled)
    i = 0
    while i < len(pooled):
        j = i
        while j + 1 < len(pooled) and pooled[j + 1][0] == pooled[i][0]:
            j += 1
        for k in range(i, j + 1):
            ranks[k] = (i + j) / 2.0 + 1.0
        i = j + 1
    rank_sum = sum(r for r, (_, pos) in zip(ranks, pooled) if pos)
    n_pos, n_neg = len(positives), len(negatives)
    return (rank_sum - n_pos * (n_pos + 1) / 2.0) / (n_pos * n_neg)


def roc_curve(positives, negatives):
    """False- and true-positive rates as the threshold falls through every
    distinct score, starting at (0, 0) and ending at (1, 1)."""
    thresholds = sorted(set(positives) | set(negatives), reverse=True)
    fpr, tpr = [0.0], [0.0]
    for t in thresholds:
        tpr.append(sum(1 for s in positives if s >= t) / max(len(positives), 1))
        fpr.append(sum(1 for s in negatives if s >= t) / max(len(negatives), 1))
    if fpr[-1] != 1.0 or tpr[-1] != 1.0:
        fpr.append(1.0)
        tpr.append(1.0)
    return fpr, tpr


def percentile(values, q):
    """The q-th percentile (0..100) with linear interpolation between ranks,
    as numpy's default; None for no values."""
    if not values:
        return None
    s = sorted(values)
    pos = (len(s) - 1) * q / 100.0
    lo = math.floor(pos)
    hi = min(lo + 1, len(s) - 1)
    return s[lo] + (s[hi] - s[lo]) * (pos - lo)


def relative_shift(semitones_up):
    """The shift that moves B back onto A when B is A moved up by
    `semitones_up`, in the comparison's range -5..6."""
    k = (-semitones_up) % 12
    return k - 12 if k > 6 else k


def tempo_error(estimated, true):
    """How a tempo estimate relates to the true tempo: "right" within 6 %,
    "octave" near twice or half, "third" near 3/2, 4/3, 3/4 or 2/3, and
    "off" otherwise (or when either is not positive)."""
    if not estimated or not true or estimated <= 0 or true <= 0:
        return "off"
    ratio = estimated / true
    for label, ratios in (("right", (1.0,)), ("octave", (2.0, 0.5)), ("third", (1.5, 4 / 3, 0.75, 2 / 3))):
        if any(abs(math.log(ratio / r)) <= math.log(1.06) for r in ratios):
            return label
    return "off"


def selected(name, only):
    """Whether a pair is run: `only` is empty or a comma-separated list of
    texts of which the name contains one."""
    return not only or any(t and t in name for t in only.split(","))


def sample_groups(truth):
    """The groups an embedded excerpt is counted in: what was done to the
    excerpt, what that makes of B against A (the direction the search has
    to undo: the two differ when the excerpt is in A), and its level."""
    kind, amount = truth["kind"], truth["amount"]
    excerpt = {
        "speed": ("slowed down, pitch with it", "sped up, pitch with it"),
        "tempo": ("slower tempo", "faster tempo"),
        "pitch": ("lowered", "raised"),
    }
    if kind == "none":
        done = direction = "unchanged"
    else:
        down = amount < 0 if kind == "pitch" else amount < 1
        done = excerpt[kind][0 if down else 1]
        if kind == "pitch":
            direction = "B lower" if truth["semitones"] < 0 else "B higher"
        else:
            direction = "B slower" if truth["speed"] < 1 else "B faster"
    return [("excerpt", done), ("from A to B", direction), ("level", "%d dB" % truth["level_db"])]


# Chord qualities as pitch-class intervals from the root (annotation names).
QUALITIES = {
    "maj": (0, 4, 7), "min": (0, 3, 7), "dim": (0, 3, 6), "aug": (0, 4, 8),
    "maj7": (0, 4, 7, 11), "min7": (0, 3, 7, 10), "7": (0, 4, 7, 10),
    "dim7": (0, 3, 6, 9), "hdim7": (0, 3, 6, 10), "minmaj7": (0, 3, 7, 11),
    "maj6": (0, 4, 7, 9), "min6": (0, 3, 7, 9), "9": (0, 4, 7, 10, 14),
    "maj9": (0, 4, 7, 11, 14), "min9": (0, 3, 7, 10, 14), "11": (0, 4, 7, 10, 14, 17),
    "min11": (0, 3, 7, 10, 14, 17), "13": (0, 4, 7, 10, 14, 17, 21),
    "maj13": (0, 4, 7, 11, 14, 17, 21), "min13": (0, 3, 7, 10, 14, 17, 21),
    "sus2": (0, 2, 7), "sus4": (0, 5, 7), "5": (0, 7), "1": (0,),
}
ROOTS = {"C": 0, "D": 2, "E": 4, "F": 5, "G": 7, "A": 9, "B": 11}


def parse_chord(symbol):
    """(root pitch class, intervals) of an annotation chord such as
    'A:min7/b3'; None for no chord ('N', 'X', '&pause')."""
    m = re.match(r"^([A-G])([b#]*):?([^/(]*)", symbol)
    if not m:
        return None
    root = ROOTS[m.group(1)] + m.group(2).count("#") - m.group(2).count("b")
    quality = m.group(3) or "maj"
    return root % 12, QUALITIES.get(quality, QUALITIES["maj"])


def chart_beats(text, beats_per_bar=4):
    """One entry per beat, in order, of a chord annotation's bars: a chord as
    parse_chord gives it or None. Bars share their beats evenly between their
    chords, '.' repeats the previous chord, 'xN' repeats a line."""
    beats = []
    for line in text.splitlines():
        if line.startswith("#") or "|" not in line:
            continue
        repeat = 1
        m = re.search(r"\|\s*x(\d+)", line)
        if m:
            repeat = int(m.group(1))
        bars = line[line.index("|") + 1:line.rindex("|")].split("|")
        line_beats = []
        for bar in bars:
            tokens = bar.split()
            if tokens and re.match(r"^\(\d+/\d+\)$", tokens[0]):
                tokens = tokens[1:]
            if not tokens:
                continue
            per = max(1, beats_per_bar // len(tokens))
            for tok in tokens:
                chord = line_beats[-1] if tok == "." and line_beats else parse_chord(tok)
                line_beats.extend([chord] * per)
        beats.extend(line_beats * repeat)
    return beats
