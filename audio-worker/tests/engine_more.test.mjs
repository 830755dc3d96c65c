// The track, demo, fingerprint and clips entry points of the WebAssembly
// module, checked against the native command line on the same files when
// that binary is built (QUAVERLY_NATIVE_CLI names another one).
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createHash } from 'node:crypto';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { Engine, repoRoot } from './engine.mjs';
import { CLIP_NAMES, analyse, clips, demoPair, fingerprint } from './engine_more.mjs';
import { wavS16 } from './test_audio.mjs';

const RATE = 44100;
// The builds' clips agree to 53 dB or better in magnitude; B one 64-sample
// block late scores about 36 dB, a 1 % gain error 40 dB.
const SPECTRAL_FLOOR_DB = 45;
const nativeCli = process.env.QUAVERLY_NATIVE_CLI ?? path.join(repoRoot, 'build/release/quaverly');

let engine;
let dir;

// The native command's standard output, or null when the binary is missing
// or predates the command.
function native(args) {
  if (!existsSync(nativeCli)) return null;
  const r = spawnSync(nativeCli, args, { encoding: 'utf8' });
  if (r.status !== 0 && /unknown command/.test(r.stderr)) return null;
  assert.equal(r.status, 0, `${args[0]} failed: ${r.stderr}`);
  return r.stdout;
}

// A stereo track of `secs` seconds: an A minor chord that moves to C major
// half-way, with a click on every beat at `bpm`.
function songWav(secs, bpm) {
  const n = Math.round(secs * RATE);
  const out = new Float32Array(n * 2);
  const beat = Math.round((60 / bpm) * RATE);
  for (let i = 0; i < n; i++) {
    const t = i / RATE;
    const notes = i < n / 2 ? [220, 261.63, 329.63] : [261.63, 329.63, 392];
    let x = 0;
    for (const f of notes) x += 0.15 * Math.sin(2 * Math.PI * f * t);
    const k = i % beat;
    if (k < 400) x += 0.4 * Math.exp(-k / 60) * Math.sin(2 * Math.PI * 2000 * t);
    out[2 * i] = Math.fround(x);
    out[2 * i + 1] = Math.fround(x * 0.9);
  }
  return wavS16(out, RATE, 2);
}

function writeTemp(name, bytes) {
  const file = path.join(dir, name);
  writeFileSync(file, bytes);
  return file;
}

// The analysis signal of a file's bytes.
function decodeSamples(bytes, extension) {
  const d = engine.decode(bytes, extension);
  try {
    assert.equal(d.error, '');
    return d.samples();
  } finally {
    d.free();
  }
}

// Signal-to-difference ratio in dB of y against the reference x.
function sdr(x, y) {
  let signal = 0;
  let noise = 0;
  for (let i = 0; i < x.length; i++) {
    signal += x[i] * x[i];
    noise += (x[i] - y[i]) ** 2;
  }
  return noise === 0 ? Infinity : 10 * Math.log10(signal / noise);
}

// The samples of a 16-bit mono WAV as floats.
function pcm(wav) {
  const out = new Float32Array((wav.length - 44) / 2);
  for (let i = 0; i < out.length; i++) out[i] = wav.readInt16LE(44 + 2 * i) / 32768;
  return out;
}

// sdr over the two signals' magnitude spectrograms: blind to the phase of
// each partial, not to what is heard.
function spectralSdr(x, y) {
  const sx = engine.spectrogram(x);
  const sy = engine.spectrogram(y);
  try {
    let signal = 0;
    let noise = 0;
    for (let t = 0; t < sx.frameCount; t++) {
      const a = sx.frame(t);
      const b = sy.frame(t);
      for (let k = 0; k < a.length; k++) {
        signal += a[k] * a[k];
        noise += (a[k] - b[k]) ** 2;
      }
    }
    return noise === 0 ? Infinity : 10 * Math.log10(signal / noise);
  } finally {
    sx.free();
    sy.free();
  }
}

before(async () => {
  engine = await Engine.load();
  dir = mkdtempSync(path.join(os.tmpdir(), 'quaverly-wasm-more-'));
});

after(() => {
  if (dir) rmSync(dir, { recursive: true, force: true });
});

describe('analyse', () => {
  test('summarises a track as the native analyse does', (t) => {
    const bytes = songWav(20, 120);
    const file = writeTemp('song.wav', bytes);
    const r = analyse(engine, bytes, 'wav');
    assert.ok(r.ok, r.error);
    const s = r.value;
    assert.equal(s.sha256_hex, createHash('sha256').update(bytes).digest('hex'));
    assert.equal(s.sample_rate, RATE);
    assert.equal(s.channels, 2);
    assert.ok(Math.abs(s.duration_secs - 20) < 1e-3, `duration ${s.duration_secs}`);
    assert.ok(s.frame_count > 0 && s.beats > 0 && s.sections > 0 && s.landmarks > 0, JSON.stringify(s));
    assert.ok(s.melody_voiced_share >= 0 && s.melody_voiced_share <= 1);
    const out = native(['analyse', file, '--json']);
    if (out === null) {
      t.skip(`no native analyse at ${nativeCli}`);
      return;
    }
    const n = JSON.parse(out);
    assert.deepEqual(
      { frame_count: s.frame_count, beats: s.beats, sections: s.sections, sha256_hex: s.sha256_hex },
      { frame_count: n.frame_count, beats: n.beats, sections: n.sections.length, sha256_hex: n.sha256_hex },
    );
    t.diagnostic(`tempo wasm ${s.tempo_bpm} native ${n.tempo_bpm}; landmarks wasm ${s.landmarks} native ${n.landmarks}; ` +
      `voiced wasm ${(100 * s.melody_voiced_share).toFixed(2)}% native ${n.melody_voiced_pct}%`);
  });

  test('hands back the decoder failure, naming the track', () => {
    const r = analyse(engine, Buffer.from('not audio at all, just text'), 'mp3', 'B');
    assert.equal(r.ok, false);
    assert.match(r.error, /\S/);
  });

  test('refuses a recording longer than the browser memory holds, with a message', () => {
    // 76 minutes of silence at 1 kHz: small to make, past the browser's limit.
    const r = analyse(engine, wavS16(new Float32Array(76 * 60 * 1000), 1000, 1), 'wav', 'A');
    assert.equal(r.ok, false);
    assert.equal(r.error, 'Unsupported duration in audio stream: longer than 75 minutes');
  });
});

describe('demo pair', () => {
  for (const [preset, samples] of [['similar', 176400], ['different', 220500]]) {
    test(`${preset}: two named 16-bit mono WAVs of ${samples} samples, as the native demo writes`, () => {
      const pair = demoPair(engine, preset);
      assert.equal(pair.length, 2);
      assert.notEqual(pair[0].name, pair[1].name);
      for (const t of pair) {
        assert.match(t.name, /^Demo_\w+_A_|^Demo_\w+_B_/);
        assert.equal(t.wav.length, 44 + 2 * samples, t.name);
        assert.equal(Buffer.from(t.wav.subarray(0, 4)).toString('latin1'), 'RIFF');
      }
      const out = path.join(dir, `demo-${preset}`);
      if (native(['demo', preset, out]) === null) return;
      for (const t of pair) {
        assert.ok(Buffer.from(t.wav).equals(readFileSync(path.join(out, t.name))), `${t.name} differs from native`);
      }
    });
  }
  test('the two presets differ in track B', () => {
    const [, similarB] = demoPair(engine, 'similar');
    const [, differentB] = demoPair(engine, 'different');
    assert.notEqual(similarB.name, differentB.name);
  });
});

describe('fingerprint', () => {
  test('of a generated track matches the native fingerprint', (t) => {
    const bytes = songWav(30, 100);
    const file = writeTemp('fp.wav', bytes);
    const r = fingerprint(engine, decodeSamples(bytes, 'wav'));
    assert.ok(r.ok, r.error);
    const fp = r.value;
    assert.deepEqual(Object.keys(fp), ['fingerprint', 'duration', 'values', 'raw']);
    assert.equal(fp.duration, 30);
    assert.equal(fp.values, fp.raw.length);
    assert.ok(fp.values > 0 && fp.fingerprint.length > 0);
    const out = native(['fingerprint', file, '--json']);
    if (out === null) {
      t.skip(`no native fingerprint at ${nativeCli}`);
      return;
    }
    const n = JSON.parse(out);
    assert.equal(fp.values, n.values);
    assert.equal(fp.duration, n.duration);
    // Raw values are 32 bits of sign comparisons; count the differing bits.
    let values = 0;
    let bits = 0;
    fp.raw.forEach((v, i) => {
      const x = (v ^ n.raw[i]) >>> 0;
      if (x !== 0) values++;
      for (let y = x; y !== 0; y >>>= 1) bits += y & 1;
    });
    t.diagnostic(`raw values differing: ${values} of ${fp.values}; bits differing: ${bits} of ${32 * fp.values}`);
    assert.ok(bits <= 0.01 * 32 * fp.values, `${bits} bits differ`);
  });

  test('of no audio is a failure, not a crash', () => {
    const r = fingerprint(engine, new Float32Array(0));
    if (r.ok) assert.equal(r.value.values, r.value.raw.length);
    else assert.match(r.error, /\S/);
  });
});

describe('clips', () => {
  test('gives the five WAVs the native clips command writes', (t) => {
    const pair = demoPair(engine, 'similar');
    const a = decodeSamples(pair[0].wav, 'wav');
    const b = decodeSamples(pair[1].wav, 'wav');
    const window = [1, 6, 1.5, 6.5];
    const r = clips(engine, a, b, window, 2, 100, 105);
    assert.deepEqual(Object.keys(r.wavs), CLIP_NAMES);
    for (const name of CLIP_NAMES) {
      const wav = Buffer.from(r.wavs[name]);
      assert.equal(wav.toString('latin1', 0, 4), 'RIFF', name);
      assert.ok(wav.length > 44 + 22050, `${name}: ${wav.length} bytes`);
      assert.equal(wav.readUInt32LE(40), wav.length - 44, name);
    }
    const files = pair.map((track) => writeTemp(track.name, track.wav));
    const out = path.join(dir, 'clips');
    if (native(['clips', ...files, '--window', window.join(','), '--shift', '2', '--tempo-a', '100', '--tempo-b', '105', out]) === null) return;
    // A's clip is a plain cut and must match to the bit. The others pass
    // through the phase vocoder, whose synthesis phases carry over from frame
    // to frame: which of two noise-floor bins counts as a peak can hang on
    // float rounding (the FFT backend and libm differ between the builds),
    // and a partial that later starts in those bins keeps the phase it
    // inherited. The clips then sound alike and agree in magnitude, while
    // the waveforms can differ by 20 dB. So: same length, waveforms loosely
    // close, magnitude spectrograms tightly close.
    assert.ok(Buffer.from(r.wavs.a).equals(readFileSync(path.join(out, 'a.wav'))), 'a.wav differs from native');
    const closeness = CLIP_NAMES.slice(1).map((name) => {
      const mine = Buffer.from(r.wavs[name]);
      const theirs = readFileSync(path.join(out, `${name}.wav`));
      assert.equal(mine.length, theirs.length, name);
      const x = pcm(theirs);
      const y = pcm(mine);
      const wave = sdr(x, y);
      const spectral = spectralSdr(x, y);
      assert.ok(wave >= 15, `${name}: waveform ${wave.toFixed(1)} dB from native`);
      assert.ok(spectral >= SPECTRAL_FLOOR_DB, `${name}: magnitude spectrogram ${spectral.toFixed(1)} dB from native`);
      return `${name} ${wave.toFixed(1)} dB (magnitudes ${spectral.toFixed(1)} dB)`;
    });
    t.diagnostic(`closeness to native: ${closeness.join(', ')}`);
  });

  test('of no audio are five empty WAVs', () => {
    const r = clips(engine, new Float32Array(0), new Float32Array(0), [0, 5, 0, 5], 0, 120, 120);
    for (const name of CLIP_NAMES) assert.equal(r.wavs[name].length, 44, name);
  });
});
