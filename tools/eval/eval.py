#!/usr/bin/python3
"""Accuracy evaluation: builds a corpus of pairs whose truth is known, runs
`quaverly compare --json` on every pair and writes a report.

Corpus (all from Debian packages and the repository's chord annotations):
- cover: a MIDI score rendered with one soundfont against the same score
  rendered with another, transposed and at another tempo;
- sample: an excerpt of an orchestral recording, sped up, slowed down,
  pitched or tempo-changed, mixed into another recording at some level;
- chart: a chord chart arranged in one groove against the same chart in
  another groove, key and tempo;
- unrelated: different scores, recordings or charts;
- same_style: two different charts in the same groove, synth and tempo;
- retempo: a chord chart against the same chart 4 to 6 semitones up or down
  and 8 to 15 % slower or faster, played so that B's tempo is easily
  mistaken: drums and bass on a dotted grid (a third off) or a tempo just
  past the beat tracker's folding range (an octave off).
"""

import argparse
import concurrent.futures
import glob
import hashlib
import json
import math
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import evallib  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
MIDI_GLOB = "/usr/share/games/openttd/baseset/openmsx/*.mid"
OGG_GLOB = "/usr/share/games/singularity/music/*.ogg"
SOUNDFONTS = [
    "/usr/share/sounds/sf2/TimGM6mb.sf2",
    "/usr/share/sounds/sf3/MuseScore_General_Lite.sf3",
    "/usr/share/sounds/sf3/FluidR3Mono_GM.sf3",
]
ANNOTATIONS = os.path.join(ROOT, "data", "cohort", "annotations")
TRACK_SECS = 120
RATE = 22050
POSITIVE = ["cover", "sample", "chart", "retempo"]
NEGATIVE = ["unrelated", "same_style"]

# Corpus sizes: pairs per class.
SIZES = {
    "small": {"cover": 24, "sample": 60, "chart": 12, "unrelated": 40, "same_style": 16, "retempo": 8},
    "large": {"cover": 72, "sample": 180, "chart": 36, "unrelated": 160, "same_style": 48, "retempo": 24},
}


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def run(cmd, stream="stdout"):
    """Runs cmd, failing loudly, and returns what it wrote to `stream`."""
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if r.returncode != 0:
        raise RuntimeError("%s failed: %s" % (cmd[0], r.stderr.strip()[-400:]))
    return getattr(r, stream)


def secs(path):
    return float(run(["soxi", "-D", path]).strip())


def rms(path, start=0.0, length=None):
    """Root-mean-square amplitude of a file, or of `length` seconds from `start`."""
    # sox's stat effect reports on standard error.
    report = run(["sox", path, "-n", "trim", str(start)] + ([str(length)] if length else []) + ["stat"], "stderr")
    for line in report.splitlines():
        if line.startswith("RMS     amplitude:"):
            return float(line.split(":")[1])
    raise RuntimeError("sox stat gave no RMS amplitude for %s" % path)


# ---------------------------------------------------------------- rendering

def midi_variant(src, dst, transpose=0, tempo=1.0):
    """Writes the score `src` transposed (drums kept) and played `tempo`
    times as fast."""
    import mido
    mid = mido.MidiFile(src)
    saw_tempo = False
    for track in mid.tracks:
        for msg in track:
            if msg.type in ("note_on", "note_off") and msg.channel != 9:
                msg.note = min(127, max(0, msg.note + transpose))
            elif msg.type == "set_tempo":
                msg.tempo = max(1, int(round(msg.tempo / tempo)))
                saw_tempo = True
    if not saw_tempo:
        mid.tracks[0].insert(0, mido.MetaMessage("set_tempo", tempo=int(round(500000 / tempo)), time=0))
    mid.save(dst)


def render(mid, soundfont, dst, secs_=TRACK_SECS):
    """Renders a MIDI file to a mono FLAC of at most secs_ seconds."""
    with tempfile.TemporaryDirectory() as tmp:
        wav = os.path.join(tmp, "r.wav")
        run(["fluidsynth", "-ni", "-g", "0.5", "-r", str(RATE), "-F", wav, soundfont, mid])
        run(["sox", wav, "-c", "1", "-r", str(RATE), dst, "trim", "0", str(secs_), "gain", "-n", "-3"])


def chart_midi(chords, dst, groove, tempo_bpm, transpose):
    """A chord chart (one chord per beat) played in one of three grooves, or
    "dotted": held strings with bass and drums every three eighths, which
    invites a tempo a third away from the chart's."""
    import mido
    tpb = 480
    # Played, not sequenced: each note a little early or late and louder or
    # softer, so two charts in one groove share a style, not identical audio.
    feel = random.Random("%s %s %d %d" % (dst.split("/")[-1], groove, tempo_bpm, transpose))
    events = []  # (tick, msg)
    programs = {"ballad": (0, 32), "rock": (29, 33), "keys": (4, 38), "dotted": (48, 33)}
    chord_prog, bass_prog = programs[groove]
    events.append((0, mido.Message("program_change", channel=0, program=chord_prog)))
    events.append((0, mido.Message("program_change", channel=1, program=bass_prog)))
    max_beats = int(TRACK_SECS * tempo_bpm / 60.0) + 4

    def note(ch, pitch, start, length, vel):
        start = max(0, start + feel.randint(-12, 12))
        vel = min(127, max(1, vel + feel.randint(-12, 12)))
        events.append((start, mido.Message("note_on", channel=ch, note=pitch, velocity=vel)))
        events.append((start + length, mido.Message("note_off", channel=ch, note=pitch, velocity=0)))

    for b, chord in enumerate(chords[:max_beats]):
        t = b * tpb
        if chord is not None:
            root, intervals = chord
            root = (root + transpose) % 12
            tones = [60 + root + i for i in intervals[:4]]
            tones = [p - 12 if p > 72 else p for p in tones]
            bass = 36 + root
            if groove == "dotted":
                for p in tones:
                    note(0, p, t, tpb - 20, 55)
            elif groove == "ballad":
                for p in tones:
                    note(0, p, t, tpb - 20, 70)
                note(1, bass, t, tpb - 20, 80)
            elif groove == "rock":
                for half in (0, tpb // 2):
                    for p in tones[:3]:
                        note(0, p, t + half, tpb // 2 - 20, 85)
                    note(1, bass, t + half, tpb // 2 - 20, 90)
            else:
                for q in range(4):
                    note(0, tones[q % len(tones)] + 12, t + q * tpb // 4, tpb // 4 - 10, 70)
                note(1, bass, t, tpb // 2, 90)
                note(1, bass + 12, t + tpb * 3 // 4, tpb // 4 - 10, 70)
        if groove == "dotted":
            # Kick and bass every three eighths, snare between them.
            for step in range(2 * b, 2 * b + 2):
                if step % 3 == 0:
                    note(9, 36 if step % 6 == 0 else 38, step * tpb // 2, tpb // 4, 105)
                    if chord is not None:
                        note(1, 36 + (chord[0] + transpose) % 12, step * tpb // 2, tpb - 20, 95)
        elif groove != "ballad":
            kick = 36
            snare = 38 if groove == "rock" else 40
            note(9, kick if b % 2 == 0 else snare, t, tpb // 4, 100)
            steps = 2 if groove == "rock" else 4
            for q in range(steps):
                note(9, 42, t + q * tpb // steps, tpb // 8, 60)
    events.sort(key=lambda e: (e[0], e[1].type == "note_on"))
    mid = mido.MidiFile(ticks_per_beat=tpb)
    track = mido.MidiTrack()
    mid.tracks.append(track)
    track.append(mido.MetaMessage("set_tempo", tempo=int(round(60e6 / tempo_bpm)), time=0))
    last = 0
    for tick, msg in events:
        track.append(msg.copy(time=tick - last))
        last = tick
    mid.save(dst)


def chart_text(annotation):
    with open(os.path.join(ANNOTATIONS, annotation), encoding="utf-8") as f:
        return f.read()


# ---------------------------------------------------------------- corpus

class Corpus:
    def __init__(self, out, seed, size):
        self.out = out
        self.dir = os.path.join(out, "corpus")
        os.makedirs(self.dir, exist_ok=True)
        self.seed = seed
        self.rng = random.Random(seed)
        self.size = SIZES[size]
        self.midis = sorted(glob.glob(MIDI_GLOB))
        self.oggs = sorted(glob.glob(OGG_GLOB))
        self.fonts = [f for f in SOUNDFONTS if os.path.exists(f)]
        self.charts = sorted(os.listdir(ANNOTATIONS)) if os.path.isdir(ANNOTATIONS) else []
        missing = [n for n, v in (("MIDI scores", self.midis), ("recordings", self.oggs),
                                  ("soundfonts", self.fonts), ("chord charts", self.charts)) if not v]
        if missing:
            raise SystemExit("eval: no %s found; run tools/eval/setup.sh" % ", ".join(missing))
        self.jobs = []  # (path, function, args): audio still to make
        self.pairs = []

    def file(self, name, make, *args):
        path = os.path.join(self.dir, name + ".flac")
        self.jobs.append((path, make, args))
        return path

    def score(self, midi, font, transpose=0, tempo=1.0):
        name = "score-%s-%s-t%+d-x%.2f" % (os.path.basename(midi)[:-4], os.path.basename(font).split(".")[0],
                                            transpose, tempo)
        return self.file(name, make_score, midi, font, transpose, tempo)

    def recording(self, ogg, start):
        name = "rec-%s-%03d" % (os.path.basename(ogg)[:-4].replace(" ", "_"), start)
        return self.file(name, make_recording, ogg, start)

    def chart(self, annotation, groove, font, bpm, transpose):
        name = "chart-%s-%s-%s-%d-t%+d" % (annotation[:-4], groove, os.path.basename(font).split(".")[0],
                                           bpm, transpose)
        return self.file(name, make_chart, annotation, groove, font, bpm, transpose)

    def pair(self, cls, name, a, b, **truth):
        self.pairs.append({"name": name, "class": cls, "a": a, "b": b, "truth": truth})

    def build_pairs(self):
        rng = self.rng
        n = self.size
        # Covers: every transposition, tempos up to 15 % either way.
        tempos = [0.85, 1.15, 1.0, 0.93, 1.07]
        for i in range(n["cover"]):
            midi = self.midis[i % len(self.midis)]
            fa, fb = rng.sample(self.fonts, 2)
            t = (i % 12) - 5
            x = tempos[(i // 12) % len(tempos)] if i < 24 else rng.choice(tempos)
            a = self.score(midi, fa)
            b = self.score(midi, fb, t, x)
            self.pair("cover", "cover-%02d" % i, a, b, transpose=t, tempo=x,
                      shift=evallib.relative_shift(t))
        # Samples: speed, pitch and tempo changes of excerpts of 6 to 20 s.
        kinds = ([("speed", r) for r in (0.8, 0.85, 0.9, 0.94, 0.97, 1.03, 1.06, 1.1, 1.15, 1.25)]
                 + [("pitch", s) for s in (-6, -3, -2, -1, 1, 2, 3, 6)]
                 + [("tempo", r) for r in (0.8, 0.9, 0.95, 1.05, 1.1, 1.25)]
                 + [("none", 1.0)] * 2
                 + [("speed", 0.92), ("pitch", -4), ("speed", 1.08), ("pitch", 4)])
        lengths = [6, 8, 10, 12, 15, 20]
        levels = [0, -6, -12]
        for i in range(n["sample"]):
            kind, amount = kinds[i % len(kinds)]
            # Every change once with the original as track A, once as track B.
            reverse = (i // len(kinds)) % 2 == 1
            src, bed = rng.sample(self.oggs, 2)
            length = lengths[i % len(lengths)]
            level = levels[(i // len(lengths)) % len(levels)]
            src_secs = min(secs(src), TRACK_SECS)
            start = round(rng.uniform(5, src_secs - length - 5), 1)
            at = round(rng.uniform(5, TRACK_SECS - length * 1.3 - 5), 1)
            original = self.recording(src, 0)
            name = "sample-%02d-%s%s%s" % (i, kind, ("%+d" % amount) if kind == "pitch" else "%.2f" % amount,
                                           "-rev" if reverse else "")
            # The file's name carries the mixing recipe, so a kept corpus
            # is remade when it changes.
            sampler = self.file(name + "-mix2", make_sample, src, start, length, kind, amount, bed, at, level)
            speed = amount if kind in ("speed", "tempo") else 1.0
            semis = 12 * math.log2(amount) if kind == "speed" else amount if kind == "pitch" else 0.0
            if reverse:
                self.pair("sample", name, sampler, original, kind=kind, amount=amount, length=length,
                          level_db=level, a_start=at, b_start=start, speed=1 / speed, semitones=-semis,
                          reverse=True)
            else:
                self.pair("sample", name, original, sampler, kind=kind, amount=amount, length=length,
                          level_db=level, a_start=start, b_start=at, speed=speed, semitones=semis, reverse=False)
        # Chord charts in another groove, key and tempo.
        grooves = ["ballad", "rock", "keys"]
        for i in range(n["chart"]):
            ann = rng.choice(self.charts)
            ga, gb = rng.sample(grooves, 2)
            fa, fb = rng.choice(self.fonts), rng.choice(self.fonts)
            bpm = rng.choice([84, 96, 108, 120])
            t = rng.randint(-5, 6)
            xb = int(round(bpm * rng.choice([0.87, 0.93, 1.0, 1.08, 1.15])))
            a = self.chart(ann, ga, fa, bpm, 0)
            b = self.chart(ann, gb, fb, xb, t)
            self.pair("chart", "chart-%02d" % i, a, b, transpose=t, tempo=xb / bpm,
                      shift=evallib.relative_shift(t))
        # Key shifts under a tempo change that B's tempo estimate may get
        # wrong. Their own generator, so the other classes stay as they were.
        rt = random.Random("retempo %d" % self.seed)
        for i in range(n["retempo"]):
            ann = rt.choice(self.charts)
            fa, fb = rt.sample(self.fonts, 2)
            t = [4, -5, 6, -4, 5, -6][i % 6]
            x = [1.12, 0.88, 1.08, 0.92, 1.15, 0.85][(i // 2) % 6]
            if i % 2 == 0:
                # A third: B's drums and bass every three eighths.
                ga, gb, bpm = rt.choice(["ballad", "rock", "keys"]), "dotted", rt.choice([90, 100, 110])
            else:
                # An octave: A just inside the folding range, B past its edge
                # (or the other way round when B is the slower one).
                ga, gb = rt.sample(["rock", "keys"], 2)
                bpm = 140 if x > 1 else 80
            xb = int(round(bpm * x))
            a = self.chart(ann, ga, fa, bpm, 0)
            b = self.chart(ann, gb, fb, xb, t)
            self.pair("retempo", "retempo-%02d" % i, a, b, transpose=t, tempo=xb / bpm, bpm_a=bpm, bpm_b=xb,
                      shift=evallib.relative_shift(t))
        # Same style: two charts, one groove, synth and tempo.
        for i in range(n["same_style"]):
            ann_a, ann_b = rng.sample(self.charts, 2)
            g = grooves[i % len(grooves)]
            f = rng.choice(self.fonts)
            bpm = rng.choice([96, 108, 120])
            a = self.chart(ann_a, g, f, bpm, 0)
            b = self.chart(ann_b, g, f, bpm, 0)
            self.pair("same_style", "same-style-%02d" % i, a, b)
        # Unrelated: other scores, recordings, charts, and across kinds.
        for i in range(n["unrelated"]):
            kind = i % 4
            if kind == 0:
                ma, mb = rng.sample(self.midis, 2)
                a = self.score(ma, rng.choice(self.fonts))
                b = self.score(mb, rng.choice(self.fonts), rng.randint(-5, 6), rng.choice(tempos))
            elif kind == 1:
                oa, ob = rng.sample(self.oggs, 2)
                a, b = self.recording(oa, 0), self.recording(ob, rng.choice([0, 60]))
            elif kind == 2:
                ca, cb = rng.sample(self.charts, 2)
                ga, gb = rng.sample(grooves, 2)
                a = self.chart(ca, ga, rng.choice(self.fonts), rng.choice([96, 120]), 0)
                b = self.chart(cb, gb, rng.choice(self.fonts), rng.choice([90, 108]), rng.randint(-5, 6))
            else:
                a = self.score(rng.choice(self.midis), rng.choice(self.fonts))
                b = self.recording(rng.choice(self.oggs), 0)
            self.pair("unrelated", "unrelated-%02d" % i, a, b)

    def make_audio(self, jobs, pairs):
        """Makes the files of `pairs` that are not there yet."""
        needed = {p[side] for p in pairs for side in ("a", "b")}
        todo = {}
        for path, make, args in self.jobs:
            if path in needed and not os.path.exists(path):
                todo[path] = (make, args)
        if not todo:
            return
        log("eval: making %d corpus files" % len(todo))
        done = 0
        with concurrent.futures.ProcessPoolExecutor(jobs) as pool:
            futures = {pool.submit(make_file, path, make, args): path for path, (make, args) in todo.items()}
            for fut in concurrent.futures.as_completed(futures):
                fut.result()
                done += 1
                if done % 10 == 0 or done == len(todo):
                    log("eval: corpus %d/%d" % (done, len(todo)))


def make_file(path, make, args):
    tmp = path + ".part.flac"
    make(tmp, *args)
    os.replace(tmp, path)


def make_score(dst, midi, font, transpose, tempo):
    with tempfile.TemporaryDirectory() as tmp:
        m = os.path.join(tmp, "s.mid")
        midi_variant(midi, m, transpose, tempo)
        render(m, font, dst)


def make_recording(dst, ogg, start):
    run(["sox", ogg, "-c", "1", "-r", str(RATE), dst, "trim", str(start), str(TRACK_SECS)])


def make_chart(dst, annotation, groove, font, bpm, transpose):
    chords = evallib.chart_beats(chart_text(annotation))
    with tempfile.TemporaryDirectory() as tmp:
        m = os.path.join(tmp, "c.mid")
        chart_midi(chords, m, groove, bpm, transpose)
        render(m, font, dst)


def make_sample(dst, src, start, length, kind, amount, bed, at, level_db):
    """Excerpt of src, changed, placed at `at` seconds into 120 s of `bed`,
    level_db relative to the bed: the excerpt's RMS against the bed's over
    the seconds it covers (a quiet passage under a loud bed would otherwise
    lie far below its label)."""
    with tempfile.TemporaryDirectory() as tmp:
        ex = os.path.join(tmp, "ex.wav")
        run(["sox", src, "-c", "1", "-r", str(RATE), ex, "trim", str(start), str(length)])
        changed = os.path.join(tmp, "ch.wav")
        if kind == "speed":
            run(["sox", ex, changed, "speed", str(amount), "rate", str(RATE)])
        elif kind == "pitch":
            run(["rubberband", "-q", "-p", str(amount), ex, changed])
        elif kind == "tempo":
            run(["rubberband", "-q", "-T", str(amount), ex, changed])
        else:
            shutil.copy(ex, changed)
        placed = os.path.join(tmp, "pl.wav")
        run(["sox", changed, placed, "fade", "t", "0.05", "-0", "0.05", "pad", str(at), "0"])
        base = os.path.join(tmp, "bed.wav")
        run(["sox", bed, "-c", "1", "-r", str(RATE), base, "trim", "0", str(TRACK_SECS), "gain", "-n", "-6"])
        # Against a near-silent stretch of the bed, a tenth of its overall
        # level stands in, so the excerpt is never scaled away to nothing.
        bed_rms = max(rms(base, at, secs(changed)), 0.1 * rms(base))
        gain = 10 ** (level_db / 20.0) * bed_rms / max(rms(changed), 1e-6)
        # Both scaled by 1 / (1 + gain) so the sum cannot clip; the last gain
        # normalises the mix anyway.
        run(["sox", "-m", "-v", "%.6f" % (1 / (1 + gain)), base, "-v", "%.6f" % (gain / (1 + gain)), placed,
             dst, "trim", "0", str(TRACK_SECS), "gain", "-n", "-3"])


# ---------------------------------------------------------------- running

def compare(quaverly, pair, out_dir, threads):
    path = os.path.join(out_dir, pair["name"] + ".json")
    t0 = time.monotonic()
    with open(path, "w", encoding="utf-8") as out, tempfile.TemporaryFile("w+") as err:
        proc = subprocess.Popen([quaverly, "compare", pair["a"], pair["b"], "--json", "--threads", str(threads)],
                                stdout=out, stderr=err)
        # The processor time of the comparison itself: the machine may be busy.
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
        elapsed = time.monotonic() - t0
        cpu = usage.ru_utime + usage.ru_stime
        if proc.returncode != 0:
            err.seek(0)
            return {"error": err.read().strip()[-300:], "secs": elapsed, "cpu_secs": cpu}
    with open(path, encoding="utf-8") as f:
        report = json.load(f)
    s = report["sample"]
    h = report["harmonic"]
    return {
        "score": report["quaverly_score_pct"],
        "verdict": report["quaverly_verdict_label"],
        "raw": report["overall_similarity_pct"],
        "harmony": h["harmonic_match_pct"],
        "cover": h["cover_match_pct"],
        "shift": h["relative_semitone_shift"],
        "melody": report["melody"]["melody_match_pct"],
        "bpm_a": report["rhythm"]["bpm_track_a"],
        "bpm_b": report["rhythm"]["bpm_track_b"],
        "sample_detected": s["detected"],
        "sample_confidence": s["confidence_pct"],
        "sample_landmarks": s["matching_landmarks"],
        "sample_speed": s["speed"],
        "sample_semitones": s["semitones"],
        "sample_window": (s["window"] or {}).get("formatted_range"),
        "secs": elapsed,
        "cpu_secs": cpu,
    }


def run_pairs(quaverly, pairs, out, jobs, threads):
    res_dir = os.path.join(out, "results")
    os.makedirs(res_dir, exist_ok=True)
    results = {}
    t0 = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        futures = {pool.submit(compare, quaverly, p, res_dir, threads): p for p in pairs}
        for n, fut in enumerate(concurrent.futures.as_completed(futures), 1):
            p = futures[fut]
            r = fut.result()
            results[p["name"]] = r
            what = r.get("error") or "%5.1f%% %-35s sample %s" % (r["score"], r["verdict"],
                                                                  "yes" if r["sample_detected"] else "no")
            left = (time.monotonic() - t0) / n * (len(pairs) - n)
            log("eval: [%d/%d] %-24s %s (%.1f s; about %.0f min left)" % (n, len(pairs), p["name"], what,
                                                                          r["secs"], left / 60))
    return results


# ---------------------------------------------------------------- report

def sample_found(pair, r):
    """A detection that names the right change (speed within 3 %, pitch
    within half a semitone)."""
    t = pair["truth"]
    return (r["sample_detected"] and abs(r["sample_speed"] / t["speed"] - 1) <= 0.03
            and abs(r["sample_semitones"] - t["semitones"]) <= 0.5)


def summarise(pairs, results):
    rows = [(p, results[p["name"]]) for p in pairs if "error" not in results[p["name"]]]
    by = {c: [(p, r) for p, r in rows if p["class"] == c] for c in POSITIVE + NEGATIVE}
    unrelated = [r["score"] for _, r in by["unrelated"]]
    neg = [r["score"] for c in NEGATIVE for _, r in by[c]]
    s = {"errors": [(p["name"], results[p["name"]]["error"]) for p in pairs if "error" in results[p["name"]]],
         "by": by, "classes": {}}
    for c in POSITIVE + NEGATIVE:
        scores = [r["score"] for _, r in by[c]]
        s["classes"][c] = {
            "n": len(scores),
            "median": evallib.percentile(scores, 50),
            "p97": evallib.percentile(scores, 97),
            "max": max(scores) if scores else None,
            "auc": evallib.roc_auc(scores, unrelated) if c in POSITIVE else None,
            "auc_all": evallib.roc_auc(scores, neg) if c in POSITIVE else None,
            "verdicts": [sum(1 for _, r in by[c] if r["verdict"] == v) for _, v in evallib.VERDICTS],
        }
    samples = by["sample"]
    s["samples_found"] = sum(1 for p, r in samples if sample_found(p, r))
    s["samples_detected"] = sum(1 for _, r in samples if r["sample_detected"])
    s["sample_groups"] = {}  # (heading, label): [found, pairs]
    for p, r in samples:
        for key in evallib.sample_groups(p["truth"]):
            n = s["sample_groups"].setdefault(key, [0, 0])
            n[0] += sample_found(p, r)
            n[1] += 1
    s["false_detections"] = [(p, r) for p, r in rows if p["class"] in NEGATIVE and r["sample_detected"]]
    # Renderings of one score or chart can share recorded audio (a soundfont's
    # drum samples at one tempo): listed, not counted as false.
    s["other_detections"] = [(p, r) for p, r in rows if p["class"] in ("cover", "chart") and r["sample_detected"]]
    for c in ("cover", "chart", "retempo"):
        s[c + "_shift_right"] = sum(1 for p, r in by[c] if r["shift"] == p["truth"]["shift"])
    secs_ = [r["secs"] for _, r in rows]
    cpu = [r["cpu_secs"] for _, r in rows if "cpu_secs" in r]
    s["secs_median"] = evallib.percentile(secs_, 50)
    s["secs_p90"] = evallib.percentile(secs_, 90)
    s["secs_total"] = sum(secs_)
    s["cpu_median"] = evallib.percentile(cpu, 50)
    s["cpu_p90"] = evallib.percentile(cpu, 90)
    return s


def figure(s, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    classes = POSITIVE + NEGATIVE
    fig, (ax1, ax2) = plt.subplots(1, 2, figsize=(12, 4.8))
    data = [[r["score"] for _, r in s["by"][c]] for c in classes]
    ax1.boxplot(data, labels=classes, showfliers=False)
    rng = random.Random(1)
    for i, d in enumerate(data, 1):
        ax1.scatter([i + rng.uniform(-0.15, 0.15) for _ in d], d, s=10, alpha=0.6)
    for lo, name in evallib.VERDICTS[1:]:
        ax1.axhline(lo, color="grey", lw=0.5, ls=":")
        ax1.text(len(classes) + 0.55, lo, name, fontsize=6, va="bottom", ha="right", color="grey")
    ax1.set_ylabel("Quaverly score (%)")
    ax1.set_ylim(-2, 102)
    ax1.set_title("Scores by class")
    neg = [r["score"] for _, r in s["by"]["unrelated"]]
    for c in POSITIVE:
        pos = [r["score"] for _, r in s["by"][c]]
        if not pos:
            continue
        fpr, tpr = evallib.roc_curve(pos, neg)
        ax2.plot(fpr, tpr, label="%s (AUC %.3f)" % (c, s["classes"][c]["auc"]))
    ax2.plot([0, 1], [0, 1], color="grey", lw=0.5, ls="--")
    ax2.set_xlabel("unrelated pairs above the threshold")
    ax2.set_ylabel("positive pairs above the threshold")
    ax2.set_title("ROC against unrelated pairs")
    ax2.legend(loc="lower right")
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def fmt(v, spec="%.1f"):
    return "–" if v is None else spec % v


def report_md(s, pairs, args, figure_name, revision):
    L = []
    L.append("# Accuracy\n")
    L.append("Made by `tools/eval/run.sh%s` (revision %s): %d pairs of %d-second tracks whose truth is known, "
             "each compared with `quaverly compare --json`. Never edit by hand: run the command again.\n"
             % (" --size large" if args.size == "large" else "", revision, len(pairs), TRACK_SECS))
    L.append("![Score distributions and ROC curves](%s)\n" % figure_name)
    L.append("## The corpus\n")
    L.append("- **cover**: a MIDI score (Debian's openttd-openmsx) rendered with one soundfont against the "
             "same score rendered with another (TimGM6mb, MuseScore General Lite, FluidR3 Mono), moved by every "
             "transposition from −5 to +6 semitones and played up to 15 % slower or faster;")
    L.append("- **sample**: 6 to 20 s of an orchestral recording (Debian's singularity-music) sped up or "
             "slowed down (0.8 to 1.25, pitch and time together, sox), pitched (−6 to +6 semitones) or "
             "tempo-changed (0.8 to 1.25, rubberband), mixed into another recording at 0, −6 or −12 dB "
             "(its RMS against the recording's over the same seconds); "
             "half the pairs have the original as track A, half as track B;")
    L.append("- **chart**: a chord chart of the repository's annotations (`data/cohort/annotations`) played "
             "in one groove (ballad, rock, keys) against the same chart in another groove, synth, key and tempo;")
    L.append("- **retempo**: a chord chart against the same chart moved 4 to 6 semitones and played 8 to 15 % "
             "slower or faster, B with drums and bass every three eighths (a tempo a third off invites itself) "
             "or at a tempo just past the beat tracker's folding range (an octave off);")
    L.append("- **unrelated**: different scores, recordings or charts, and scores against recordings;")
    L.append("- **same_style**: two different charts in the same groove, synth and tempo. Both play the same "
             "soundfont's recorded notes and drum hits in time with each other, so a shared recording found "
             "there is real shared audio of the soundfont; it still counts as a false detection here.\n")
    L.append("## Scores\n")
    L.append("| class | pairs | median | 97th percentile | highest | ROC AUC against unrelated | "
             "against unrelated and same-style |")
    L.append("|---|---:|---:|---:|---:|---:|---:|")
    for c in POSITIVE + NEGATIVE:
        k = s["classes"][c]
        L.append("| %s | %d | %s | %s | %s | %s | %s |" % (c, k["n"], fmt(k["median"]), fmt(k["p97"]), fmt(k["max"]),
                                                       fmt(k["auc"], "%.3f"), fmt(k["auc_all"], "%.3f")))
    L.append("")
    L.append("## Verdicts\n")
    L.append("| class | " + " | ".join(v for _, v in evallib.VERDICTS) + " |")
    L.append("|---|" + "---:|" * len(evallib.VERDICTS))
    for c in POSITIVE + NEGATIVE:
        L.append("| %s | %s |" % (c, " | ".join(str(x) for x in s["classes"][c]["verdicts"])))
    L.append("")
    L.append("## Shared recordings\n")
    n_samples = s["classes"]["sample"]["n"]
    n_neg = sum(s["classes"][c]["n"] for c in NEGATIVE)
    L.append("Samples found (detected, speed within 3 %%, pitch within half a semitone): **%d of %d**; "
             "detected at all: %d. False detections among the %d unrelated and same-style pairs: **%d**. "
             "Shared recordings reported in covers and charts (renderings that may share a soundfont's "
             "samples): %d.\n"
             % (s["samples_found"], n_samples, s["samples_detected"], n_neg, len(s["false_detections"]),
                len(s["other_detections"])))
    L.append("Found by kind of change (the direction from A to B is what the search undoes; it is the "
             "opposite of the excerpt's own change when the excerpt is in A):\n")
    L.append("| group | | found | pairs |")
    L.append("|---|---|---:|---:|")
    for (heading, label), (found, total) in sorted(s["sample_groups"].items()):
        L.append("| %s | %s | %d | %d |" % (heading, label, found, total))
    L.append("")
    L.append("| pair | change of the excerpt | length | level | found | reported | landmarks | confidence | score |")
    L.append("|---|---|---:|---:|---|---|---:|---:|---:|")
    for p, r in sorted(s["by"]["sample"], key=lambda x: (x[0]["truth"]["kind"], x[0]["truth"]["amount"], x[0]["truth"]["reverse"])):
        t = p["truth"]
        change = {"speed": "speed ×%.2f", "tempo": "tempo ×%.2f", "pitch": "pitch %+g st",
                  "none": "none"}[t["kind"]]
        change = change % t["amount"] if "%" in change else change
        rep = ("×%.3f, %+.1f st, %s" % (r["sample_speed"], r["sample_semitones"], r["sample_window"])
               if r["sample_detected"] else "not detected")
        L.append("| %s | %s%s | %d s | %d dB | %s | %s | %d | %.1f | %.1f |"
                 % (p["name"], change, " (in A)" if t["reverse"] else "", t["length"], t["level_db"], "yes" if sample_found(p, r) else "**no**", rep,
                    r["sample_landmarks"], r["sample_confidence"], r["score"]))
    L.append("")
    for title, rows in (("False detections", s["false_detections"]),
                        ("Shared recordings reported in covers and charts", s["other_detections"])):
        if not rows:
            continue
        L.append(title + ":\n")
        L.append("| pair | class | reported | landmarks | confidence | score |")
        L.append("|---|---|---|---:|---:|---:|")
        for p, r in rows:
            L.append("| %s | %s | ×%.3f, %+.1f st, %s | %d | %.1f | %.1f |"
                     % (p["name"], p["class"], r["sample_speed"], r["sample_semitones"], r["sample_window"],
                        r["sample_landmarks"], r["sample_confidence"], r["score"]))
        L.append("")
    L.append("## Key shifts\n")
    L.append("The relative shift reported for covers: right in **%d of %d**; for charts: %d of %d.\n"
             % (s["cover_shift_right"], s["classes"]["cover"]["n"], s["chart_shift_right"],
                s["classes"]["chart"]["n"]))
    L.append("| pair | transposed | tempo | shift reported (true) | harmony | cover | melody | score |")
    L.append("|---|---:|---:|---|---:|---:|---:|---:|")
    for p, r in s["by"]["cover"] + s["by"]["chart"]:
        t = p["truth"]
        mark = "" if r["shift"] == t["shift"] else "**"
        L.append("| %s | %+d | ×%.2f | %s%d%s (%d) | %.1f | %.1f | %.1f | %.1f |"
                 % (p["name"], t["transpose"], t["tempo"], mark, r["shift"], mark, t["shift"], r["harmony"],
                    r["cover"], r["melody"], r["score"]))
    L.append("")
    rows = s["by"]["retempo"]
    if rows:
        L.append("## Key shifts under a tempo change\n")
        L.append("Charts moved 4 to 6 semitones and played 8 to 15 %% slower or faster, B in a groove or at a "
                 "tempo that invites a wrong tempo estimate. The relative shift reported is right in **%d of %d**; "
                 "verdict \"Unrelated\" in %d. The estimates are the compared sections' tempos.\n"
                 % (s["retempo_shift_right"], len(rows), s["classes"]["retempo"]["verdicts"][0]))
        L.append("| pair | transposed | tempo A | tempo B | estimated A | estimated B | shift reported (true) "
                 "| harmony | cover | score | verdict |")
        L.append("|---|---:|---:|---:|---|---|---|---:|---:|---:|---|")
        for p, r in rows:
            t = p["truth"]
            mark = "" if r["shift"] == t["shift"] else "**"
            L.append("| %s | %+d | %d | %d | %.0f (%s) | %.0f (%s) | %s%d%s (%d) | %.1f | %.1f | %.1f | %s |"
                     % (p["name"], t["transpose"], t["bpm_a"], t["bpm_b"], r["bpm_a"],
                        evallib.tempo_error(r["bpm_a"], t["bpm_a"]), r["bpm_b"], evallib.tempo_error(r["bpm_b"], t["bpm_b"]),
                        mark, r["shift"], mark, t["shift"], r["harmony"], r["cover"], r["score"], r["verdict"]))
        L.append("")
    L.append("## Time per pair\n")
    L.append("Processor time of one comparison (`--threads %d`): median %s s, 90th percentile %s s. "
             "Wall-clock time with %d comparisons at a time on %d cores: median %.1f s, 90th percentile %.1f s "
             "(the machine's other work counts in it).\n"
             % (args.threads, fmt(s["cpu_median"], "%.2f"), fmt(s["cpu_p90"], "%.2f"), args.jobs, os.cpu_count() or 1, s["secs_median"],
                s["secs_p90"]))
    if s["errors"]:
        L.append("## Failed comparisons\n")
        for name, err in s["errors"]:
            L.append("- %s: %s" % (name, err))
        L.append("")
    return "\n".join(L)


def revision():
    try:
        rev = run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"]).strip()
        dirty = run(["git", "-C", ROOT, "status", "--porcelain", "--untracked-files=no", "audio-core", "cli"]).strip()
        return rev + (" with local changes to the engine" if dirty else "")
    except (RuntimeError, FileNotFoundError):
        return "unknown"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quaverly", default=os.path.join(ROOT, "build", "release", "quaverly"),
                    help="the command to evaluate (default: build/release/quaverly)")
    ap.add_argument("--out", default=os.path.join(ROOT, "build", "eval"),
                    help="folder for the corpus, the results and the report (default: build/eval)")
    ap.add_argument("--size", choices=sorted(SIZES), default="small")
    ap.add_argument("--seed", type=int, default=23)
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 1, help="comparisons at a time")
    ap.add_argument("--threads", type=int, default=1, help="threads of each comparison")
    ap.add_argument("--only", help="make and run only the pairs whose name contains this text "
                                   "(or one of several, separated by commas)")
    ap.add_argument("--report-only", action="store_true",
                    help="write the report again from the last run's results, compare nothing")
    ap.add_argument("--corpus-only", action="store_true", help="build the corpus and its manifest, compare nothing")
    ap.add_argument("--publish", help="also copy the report and its figure into this folder (e.g. docs)")
    args = ap.parse_args()

    out = os.path.join(args.out, args.size)
    corpus = Corpus(out, args.seed, args.size)
    corpus.build_pairs()
    pairs = [p for p in corpus.pairs if evallib.selected(p["name"], args.only)]
    corpus.make_audio(args.jobs, pairs)
    manifest = [dict(p, a=os.path.relpath(p["a"], out), b=os.path.relpath(p["b"], out)) for p in corpus.pairs]
    with open(os.path.join(out, "manifest.json"), "w", encoding="utf-8") as f:
        json.dump({"seed": args.seed, "size": args.size, "track_secs": TRACK_SECS, "pairs": manifest}, f, indent=1)
    if args.corpus_only:
        return 0
    if args.report_only:
        with open(os.path.join(out, "results.json"), encoding="utf-8") as f:
            results = json.load(f)
        pairs = [p for p in pairs if p["name"] in results]
    else:
        log("eval: comparing %d pairs with %s" % (len(pairs), args.quaverly))
        results = run_pairs(args.quaverly, pairs, out, args.jobs, args.threads)
        with open(os.path.join(out, "results.json"), "w", encoding="utf-8") as f:
            json.dump(results, f, indent=1, sort_keys=True)
    s = summarise(pairs, results)
    figure(s, os.path.join(out, "accuracy.png"))
    text = report_md(s, pairs, args, "accuracy.png", revision())
    with open(os.path.join(out, "accuracy.md"), "w", encoding="utf-8") as f:
        f.write(text + "\n")
    if args.publish:
        os.makedirs(args.publish, exist_ok=True)
        shutil.copy(os.path.join(out, "accuracy.md"), os.path.join(args.publish, "accuracy.md"))
        shutil.copy(os.path.join(out, "accuracy.png"), os.path.join(args.publish, "accuracy.png"))
    log("eval: report in %s" % os.path.relpath(os.path.join(out, "accuracy.md"), os.getcwd()))
    if s["errors"]:
        log("eval: %d comparisons failed (listed in the report)" % len(s["errors"]))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
