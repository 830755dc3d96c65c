#!/usr/bin/env node
// Times the WebAssembly entry points under Node and prints medians, to set
// beside the native Google Benchmark figures.
//
//   node audio-worker/bench/bench.mjs [--runs N] [--secs S] [--file PATH] [fft] [decode] [spectrogram] [analyse]
//                                     [chromagram] [clips]
//                                     [dtw] [qmax] [cohort] [jobs]
//
// Without --file, decode and spectrogram use a generated track of S seconds
// (240 by default; the same sound as audio-core/bench/decode_bench.cpp) as
// MP3 and FLAC. With --file, they use that file. analyse measures a
// generated S-second chord track from 44.1 kHz stereo WAV bytes (as
// BM_AnalyseTrack in audio-core/bench/track_bench.cpp) or the --file.
// chromagram times compute_chromagram on the generated S-second chord track
// at 22.05 kHz (BM_Chromagram), in the kernels_probe module.
// clips makes the five clips of a 30 s window of two unrelated minutes of
// music, tempos 100 and 190 (q = 0.95), shift 5 (as
// BM_ClipsOverlap30sAllDriftRounds in clips_bench.cpp). dtw, qmax, cohort
// and jobs time the kernels of BM_DtwWindow4Min, BM_QmaxMatch480Beats,
// BM_CohortLookup400Beats (align_bench.cpp, the query against
// assets/cohort.bin) and the BM_Job benchmarks (jobs_bench.cpp, on two
// S-second songs) in the kernels_probe module, on the same generated inputs
// (audio-core/bench/bench_inputs.hpp); making the inputs is not timed. No
// entry names: all.
// QUAVERLY_WASM_DIR names the folder of the built modules.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { parseArgs } from 'node:util';

import { Engine, FftProbe, loadModule, repoRoot } from '../tests/engine.mjs';
import { clipsHandleAt, demoPair } from '../tests/engine_more.mjs';
import { wavS16 } from '../tests/test_audio.mjs';

const { values: opts, positionals } = parseArgs({
  options: {
    runs: { type: 'string', default: '7' },
    secs: { type: 'string', default: '240' },
    file: { type: 'string' },
  },
  allowPositionals: true,
});
const runs = Number(opts.runs);
const secs = Number(opts.secs);
const allEntries = ['fft', 'decode', 'spectrogram', 'analyse', 'chromagram', 'clips', 'dtw', 'qmax', 'cohort', 'jobs'];
const entries = positionals.length > 0 ? positionals : allEntries;
for (const e of entries) {
  if (!allEntries.includes(e)) {
    console.error(`bench: unknown entry '${e}' (${allEntries.join(', ')})`);
    process.exit(2);
  }
}

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  const mid = Math.floor(s.length / 2);
  return s.length % 2 === 1 ? s[mid] : (s[mid - 1] + s[mid]) / 2;
}

// Wall time and this process's processor time (user + system), in ms. On a
// shared machine the processor time is the steadier figure, as Google
// Benchmark's "CPU" column is natively.
function clocks() {
  const cpu = process.cpuUsage();
  return { wall: performance.now(), cpu: (cpu.user + cpu.system) / 1e3 };
}
function since(start) {
  const now = clocks();
  return { wall: now.wall - start.wall, cpu: now.cpu - start.cpu };
}

// Runs fn once to warm up, then `runs` times; prints the medians in ms.
function measure(label, fn) {
  fn();
  const times = [];
  for (let i = 0; i < runs; i++) {
    const start = clocks();
    fn();
    times.push(since(start));
  }
  report(label, 'ms', times);
}

// As measure, and prints the number fn returns (a figure of the kernel's
// result, the same in every run).
function measureKernel(label, fn) {
  const value = fn();
  measure(label, () => {
    const again = fn();
    if (again !== value) throw new Error(`${label}: result ${again}, first ${value}`);
  });
  console.log(`${''.padEnd(30)} result ${value}`);
}

function report(label, unit, times) {
  const fmt = (x) => x.toFixed(x < 10 ? 3 : 1).padStart(9);
  const wall = times.map((t) => t.wall);
  const cpu = times.map((t) => t.cpu);
  console.log(`${label.padEnd(30)} median cpu ${fmt(median(cpu))} ${unit}, wall ${fmt(median(wall))} ${unit}` +
    `   (${runs} runs, cpu ${fmt(Math.min(...cpu)).trim()}..${fmt(Math.max(...cpu)).trim()})`);
}

// Both backends, their runs interleaved so that a busy machine slows
// both alike.
async function benchFft() {
  const backends = ['pffft', 'avtx', 'kiss'];
  const probes = await Promise.all(backends.map((b) => FftProbe.load(b)));
  for (const [n, inverse] of [[2048, false], [8192, false], [2048, true]]) {
    const input = new Float32Array(n).map((_, i) => Math.sin(i * 0.01));
    const ffts = probes.map((probe) => {
      const fft = probe.create(n);
      if (inverse) fft.inverse(fft.forward(input));
      else fft.forward(input);
      return fft;
    });
    // Enough transforms per run for a few tens of milliseconds.
    const reps = Math.max(1, Math.round(2e7 / (n * Math.log2(n))));
    const perTransform = (fft) => {
      const start = clocks();
      fft.repeat(reps, inverse);
      const t = since(start);
      return { wall: (t.wall * 1e3) / reps, cpu: (t.cpu * 1e3) / reps };
    };
    const times = ffts.map(() => []);
    ffts.forEach(perTransform); // warm-up
    for (let i = 0; i < runs; i++) ffts.forEach((fft, b) => times[b].push(perTransform(fft)));
    backends.forEach((b, i) => report(`fft ${b} ${inverse ? 'inverse' : 'forward'} ${n}`, 'us/transform', times[i]));
    ffts.forEach((fft) => fft.free());
  }
}

// The files to decode: the given one, or a generated track as MP3 and FLAC.
function trackFiles() {
  if (opts.file) return { files: [opts.file], cleanup: () => {} };
  const dir = mkdtempSync(path.join(os.tmpdir(), 'quaverly-wasm-bench-'));
  const ff = (args) => execFileSync('ffmpeg', ['-nostdin', '-y', '-v', 'error', ...args]);
  const src = path.join(dir, 'source.wav');
  console.error(`bench: making a ${secs} s track`);
  ff(['-f', 'lavfi', '-i', `aevalsrc=0.2*sin(2*PI*220*t)+0.15*sin(2*PI*277.2*t)+0.1*sin(2*PI*329.6*t)|` +
      `0.2*sin(2*PI*220*t)+0.1*sin(2*PI*440*t):s=44100:d=${secs}`,
      '-f', 'lavfi', '-i', `anoisesrc=c=pink:a=0.05:r=44100:d=${secs}`,
      '-filter_complex', 'amix=inputs=2', '-ac', '2', '-c:a', 'pcm_s16le', src]);
  ff(['-i', src, '-c:a', 'libmp3lame', '-b:a', '192k', path.join(dir, 'track.mp3')]);
  ff(['-i', src, '-c:a', 'flac', path.join(dir, 'track.flac')]);
  return {
    files: [path.join(dir, 'track.mp3'), path.join(dir, 'track.flac')],
    cleanup: () => rmSync(dir, { recursive: true, force: true }),
  };
}

// Copies a file into module memory once; returns its pointer and size.
function loadFile(engine, file) {
  const m = engine.m;
  const bytes = readFileSync(file);
  const ptr = m._quaverly_alloc(bytes.length);
  m.HEAPU8.set(bytes, ptr);
  return { ptr, size: bytes.length };
}

function withExtension(engine, file, fn) {
  const m = engine.m;
  const hint = path.extname(file).slice(1).toLowerCase();
  const ext = m._quaverly_alloc(hint.length + 1);
  m.stringToUTF8(hint, ext, hint.length + 1);
  try {
    return fn(ext);
  } finally {
    m._quaverly_free(ext);
  }
}

// Decodes the file in module memory; fails loudly on a decoding error.
function decodeOnce(engine, input, ext) {
  const m = engine.m;
  const handle = m._quaverly_decode(input.ptr, input.size, ext);
  const error = m.UTF8ToString(m._quaverly_decoded_error(handle));
  if (error !== '') throw new Error(`decoding failed: ${error}`);
  return handle;
}

async function benchTrack(which) {
  const engine = await Engine.load();
  const m = engine.m;
  const { files, cleanup } = trackFiles();
  try {
    if (which.includes('decode')) {
      for (const file of files) {
        const input = loadFile(engine, file);
        withExtension(engine, file, (ext) => {
          measure(`decode+resample ${path.basename(file)}`, () => {
            m._quaverly_decoded_free(decodeOnce(engine, input, ext));
          });
        });
        m._quaverly_free(input.ptr);
      }
    }
    if (which.includes('spectrogram')) {
      const file = files[files.length - 1];
      const input = loadFile(engine, file);
      const handle = withExtension(engine, file, (ext) => decodeOnce(engine, input, ext));
      m._quaverly_free(input.ptr);
      const samples = m._quaverly_decoded_samples(handle);
      const count = m._quaverly_decoded_sample_count(handle);
      measure(`spectrogram ${(count / 22050).toFixed(0)} s`, () => {
        m._quaverly_spectrogram_free(m._quaverly_spectrogram(samples, count));
      });
      m._quaverly_decoded_free(handle);
    }
  } finally {
    cleanup();
  }
}

// Triads of C, G, Am and F, two seconds each, with their octave partials
// over a little noise: track_bench.cpp's chord_track, in doubles.
function chordTrack(seconds, rate) {
  const chords = [[261.63, 329.63, 392.0], [196.0, 246.94, 293.66], [220.0, 261.63, 329.63], [174.61, 220.0, 261.63]];
  const n = Math.floor(seconds * rate);
  const out = new Float32Array(n);
  let noise = 12345;
  for (let i = 0; i < n; i++) {
    const t = i / rate;
    const chord = chords[Math.floor(t / 2) % 4];
    let v = 0;
    for (const f of chord) v += 0.12 * Math.sin(2 * Math.PI * f * t) + 0.04 * Math.sin(4 * Math.PI * f * t);
    noise = (Math.imul(noise, 1664525) + 1013904223) >>> 0;
    v += 0.02 * ((noise >>> 8) / 8388608 - 1);
    out[i] = v;
  }
  return out;
}

async function benchAnalyse() {
  const engine = await Engine.load();
  const m = engine.m;
  let bytes;
  let hint = 'wav';
  if (opts.file) {
    bytes = readFileSync(opts.file);
    hint = path.extname(opts.file).slice(1).toLowerCase();
  } else {
    console.error(`bench: making a ${secs} s chord track`);
    const mono = chordTrack(secs, 44100);
    const stereo = new Float32Array(mono.length * 2);
    mono.forEach((x, i) => {
      stereo[2 * i] = x;
      stereo[2 * i + 1] = x;
    });
    bytes = wavS16(stereo, 44100, 2);
  }
  const ptr = m._quaverly_alloc(bytes.length);
  m.HEAPU8.set(bytes, ptr);
  const ext = m._quaverly_alloc(hint.length + 1);
  m.stringToUTF8(hint, ext, hint.length + 1);
  const label = m._quaverly_alloc(2);
  m.stringToUTF8('A', label, 2);
  measure(`analyse ${opts.file ? path.basename(opts.file) : `${secs} s WAV`}`, () => {
    const handle = m._quaverly_analyse(ptr, bytes.length, ext, label);
    const error = m.UTF8ToString(m._quaverly_text_error(handle));
    m._quaverly_text_free(handle);
    if (error !== '') throw new Error(`analyse failed: ${error}`);
  });
  [ptr, ext, label].forEach((p) => m._quaverly_free(p));
}

// A minute of music: the demo chord loop under noise hits at irregular
// times (clips_bench.cpp's minute_of_music; the loop read back from the
// demo WAV, so 16-bit rounded).
function minuteOfMusic(engine, key) {
  const [a, b] = demoPair(engine, 'similar');
  const wav = Buffer.from(key === 0 ? a.wav : b.wav);
  const loopLength = (wav.length - 44) / 2;
  const x = new Float32Array(60 * 22050);
  for (let i = 0; i < x.length; i++) x[i] = Math.fround((wav.readInt16LE(44 + 2 * (i % loopLength)) / 32767) * 0.4);
  let rng = (12345 + key) >>> 0;
  const next = () => {
    rng = (Math.imul(rng, 1664525) + 1013904223) >>> 0;
    return (rng >>> 8) / 16777216;
  };
  for (let at = 0; at < x.length;) {
    const level = 0.3 + 0.5 * next();
    const len = Math.floor((0.03 + 0.08 * next()) * 22050);
    for (let i = 0; i < len && at + i < x.length; i++) x[at + i] += level * (2 * next() - 1) * (1 - i / len);
    at += Math.floor((0.15 + 0.5 * next()) * 22050);
  }
  return x;
}

async function benchClips() {
  const engine = await Engine.load();
  const m = engine.m;
  const put = (samples) => {
    const ptr = m._quaverly_alloc(samples.length * 4);
    new Float32Array(m.HEAPU8.buffer, ptr, samples.length).set(samples);
    return { ptr, count: samples.length };
  };
  const a = put(minuteOfMusic(engine, 0));
  const b = put(minuteOfMusic(engine, 4));
  measure('clips 30 s window, q 0.95, shift 5', () => {
    m._quaverly_clips_free(clipsHandleAt(engine, a, b, [10, 40, 11, 39.5], 5, 100, 190));
  });
  m._quaverly_free(a.ptr);
  m._quaverly_free(b.ptr);
}

// The kernels of the alignment and job benchmarks, one call per run.
async function benchKernels(which) {
  const m = await loadModule('kernels_probe');
  if (which.includes('chromagram')) {
    const frames = m._kernels_chromagram_prepare(secs);
    measureKernel(`compute_chromagram ${secs} s (${frames} frames)`, () => m._kernels_chromagram());
  }
  if (which.includes('dtw')) {
    m._kernels_dtw_prepare();
    measureKernel('dtw_window 4 min x 4 min', () => m._kernels_dtw());
  }
  if (which.includes('qmax')) {
    m._kernels_qmax_prepare();
    measureKernel('qmax_match 480 x 480 beats', () => m._kernels_qmax());
  }
  if (which.includes('cohort')) {
    const bytes = readFileSync(path.join(repoRoot, 'assets/cohort.bin'));
    const ptr = m._quaverly_alloc(bytes.length);
    m.HEAPU8.set(bytes, ptr);
    const songs = m._kernels_cohort_prepare(ptr, bytes.length);
    m._quaverly_free(ptr);
    if (songs < 0) throw new Error('assets/cohort.bin does not load');
    console.log(`cohort: ${songs} songs`);
    measureKernel('cohort_lookup 400 beats', () => m._kernels_cohort());
  }
  if (which.includes('jobs')) {
    console.error(`bench: measuring two ${secs} s songs`);
    const frames = m._kernels_jobs_prepare(secs);
    if (frames === 0) throw new Error('the job songs do not analyse');
    const digests = [1, 2, 3, 4, 5].map((part) => m._kernels_jobs_input_digest(part));
    console.log(`jobs: ${frames} frames in A; input digests (samples, chroma, beats, melody, landmarks) ${digests.join(' ')}`);
    const kinds = ['chance passages, 3 shifts', 'passages, 3 shifts', 'alignment measures', 'melody comparison',
      'shared recording', 'all eight passage jobs'];
    kinds.forEach((kind, i) => measureKernel(`job ${kind}`, () => m._kernels_job(i)));
  }
}

if (entries.includes('fft')) await benchFft();
if (entries.includes('decode') || entries.includes('spectrogram')) await benchTrack(entries);
if (entries.includes('analyse')) await benchAnalyse();
if (entries.includes('clips')) await benchClips();
if (['chromagram', 'dtw', 'qmax', 'cohort', 'jobs'].some((e) => entries.includes(e))) await benchKernels(entries);
