// The FFT backends and the spectrogram in WebAssembly, checked against a
// direct DFT in double precision.
import assert from 'node:assert/strict';
import { before, describe, test } from 'node:test';

import { Engine, FftProbe } from './engine.mjs';
import { sine } from './test_audio.mjs';

// Direct DFT of n reals: bins 0..n/2 as [re, im] pairs, in doubles.
function directDft(x) {
  const n = x.length;
  const cos = new Float64Array(n);
  const sin = new Float64Array(n);
  for (let i = 0; i < n; i++) {
    cos[i] = Math.cos((2 * Math.PI * i) / n);
    sin[i] = -Math.sin((2 * Math.PI * i) / n);
  }
  const out = new Float64Array(n + 2);
  for (let k = 0; k <= n / 2; k++) {
    let re = 0;
    let im = 0;
    for (let i = 0, j = 0; i < n; i++, j = (j + k) % n) {
      re += x[i] * cos[j];
      im += x[i] * sin[j];
    }
    out[2 * k] = re;
    out[2 * k + 1] = im;
  }
  return out;
}

// Uniform noise in -1..1 from a fixed seed.
function noise(n, seed) {
  const out = new Float32Array(n);
  let s = seed >>> 0;
  for (let i = 0; i < n; i++) {
    s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
    out[i] = s / 2 ** 31 - 1;
  }
  return out;
}

function worstError(got, want) {
  let worst = 0;
  let scale = 0;
  for (let k = 0; k < want.length; k += 2) {
    worst = Math.max(worst, Math.hypot(got[k] - want[k], got[k + 1] - want[k + 1]));
    scale = Math.max(scale, Math.hypot(want[k], want[k + 1]));
  }
  return { worst, scale };
}

for (const backend of ['pffft', 'avtx', 'kiss']) {
  describe(`RealFft on ${backend}`, () => {
    let probe;
    before(async () => {
      probe = await FftProbe.load(backend);
    });

    test('forward matches a direct DFT', () => {
      for (const n of [2048, 8192]) {
        const x = noise(n, n);
        const fft = probe.create(n);
        const { worst, scale } = worstError(fft.forward(x), directDft(x));
        fft.free();
        assert.ok(worst / scale < 1e-6, `n=${n}: relative error ${worst / scale}`);
      }
    });

    test('inverse is unnormalised and leaves its input alone', () => {
      const n = 2048;
      const x = noise(n, 3);
      const fft = probe.create(n);
      const bins = fft.forward(x);
      const { real, bins: after } = fft.inverse(bins);
      assert.deepEqual(after, bins);
      for (let i = 0; i < n; i++) assert.ok(Math.abs(real[i] - n * x[i]) < 2e-3, `sample ${i}`);

      // An impulse's spectrum is flat, and a flat spectrum inverts to n * impulse.
      const impulse = new Float32Array(n);
      impulse[0] = 1;
      const flat = fft.forward(impulse);
      for (let k = 0; k < flat.length; k += 2) assert.ok(Math.abs(Math.hypot(flat[k], flat[k + 1]) - 1) < 1e-6);
      const back = fft.inverse(flat).real;
      assert.ok(Math.abs(back[0] - n) < 1e-3);
      assert.ok(Math.abs(back[1]) < 1e-3);
      fft.free();
    });

    test('edge bins of real input have no imaginary part', () => {
      const n = 2048;
      const fft = probe.create(n);
      // Leave junk in the transform's memory first.
      fft.inverse(new Float32Array(n + 2).fill(5));
      const bins = fft.forward(noise(n, 11));
      assert.equal(bins[1], 0);
      assert.equal(bins[n + 1], 0);
      fft.free();
    });

    test('buffers off the 16-byte grid give the same transforms', () => {
      const n = 2048;
      const x = noise(n, 5);
      const aligned = probe.create(n);
      const shifted = probe.create(n, 1);
      const bins = aligned.forward(x);
      assert.deepEqual(shifted.forward(x), bins);
      assert.deepEqual(shifted.inverse(bins).real, aligned.inverse(bins).real);
      aligned.free();
      shifted.free();
    });
  });
}

describe('RealFftBatch', () => {
  test('gives each input of a batch its own transform', async () => {
    const probe = await FftProbe.load('pffft');
    const n = 8192;
    const count = 1859;
    for (const used of [1, 3, 4]) {
      const inputs = Array.from({ length: used }, (_, j) => noise(n, 10 * used + j));
      const out = probe.batchForward(inputs, count);
      inputs.forEach((x, j) => {
        const { worst, scale } = worstError(out[j], directDft(x).subarray(0, 2 * count));
        assert.ok(worst / scale < 1e-6, `${used} inputs, input ${j}: relative error ${worst / scale}`);
      });
    }
  });
});

describe('spectrogram', () => {
  let engine;
  before(async () => {
    engine = await Engine.load();
  });

  test('frame count follows the analysis grid', () => {
    // floor(max(n - 2048, 0) / 512) + 1; shorter signals are one padded frame.
    for (const [n, frames] of [[0, 1], [100, 1], [2048, 1], [2559, 1], [2560, 2], [22050, 40]]) {
      const spec = engine.spectrogram(new Float32Array(n).fill(0.25));
      assert.equal(spec.frameCount, frames, `n=${n}`);
      assert.equal(spec.bins, 1025);
      spec.free();
    }
  });

  test('frames are Hann-windowed magnitudes every 512 samples', () => {
    const x = sine(1234.5, 0.5, 22050, 0.7);
    for (let i = 0; i < x.length; i += 7) x[i] += 0.05; // something off the tone's bins
    const spec = engine.spectrogram(x);
    for (const t of [0, 5, spec.frameCount - 1]) {
      const frame = new Float64Array(2048);
      for (let i = 0; i < 2048; i++) frame[i] = x[512 * t + i] * 0.5 * (1 - Math.cos((2 * Math.PI * i) / 2047));
      const want = directDft(frame);
      const got = spec.frame(t);
      let worst = 0;
      let scale = 0;
      for (let k = 0; k < 1025; k++) {
        const mag = Math.hypot(want[2 * k], want[2 * k + 1]);
        worst = Math.max(worst, Math.abs(got[k] - mag));
        scale = Math.max(scale, mag);
      }
      assert.ok(worst / scale < 1e-5, `frame ${t}: relative error ${worst / scale}`);
    }
    spec.free();
  });

  test('zeros in, zeros out', () => {
    const spec = engine.spectrogram(new Float32Array(5000));
    for (let t = 0; t < spec.frameCount; t++) assert.ok(spec.frame(t).every((m) => m === 0));
    spec.free();
  });
});
