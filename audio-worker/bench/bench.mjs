#!/usr/bin/env node
// Times the WebAssembly entry points under Node and prints medians, to set
// beside the native Google Benchmark figures.
//
//   node audio-worker/bench/bench.mjs [--runs N] [--secs S] [--file PATH] [fft] [decode] [spectrogram]
//
// Without --file, decode and spectrogram use a generated track of S seconds
// (240 by default; the same sound as audio-core/bench/decode_bench.cpp) as
// MP3 and FLAC. With --file, they use that file. No entry names: all three.
// QUAVERLY_WASM_DIR names the folder of the built modules.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { parseArgs } from 'node:util';

import { Engine, FftProbe } from '../tests/engine.mjs';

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
const entries = positionals.length > 0 ? positionals : ['fft', 'decode', 'spectrogram'];
for (const e of entries) {
  if (!['fft', 'decode', 'spectrogram'].includes(e)) {
    console.error(`bench: unknown entry '${e}' (fft, decode or spectrogram)`);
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
  const backends = ['avtx', 'kiss'];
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

if (entries.includes('fft')) await benchFft();
if (entries.includes('decode') || entries.includes('spectrogram')) await benchTrack(entries);
