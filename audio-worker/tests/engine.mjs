// Loads the engine's WebAssembly modules under Node and wraps their entry
// points. The module is handed its .wasm bytes, as Emscripten 3.1.6 cannot
// fetch them by path under Node. Shared by the tests and the timing script.
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const moduleDir = process.env.QUAVERLY_WASM_DIR ?? path.join(repoRoot, 'build/wasm/audio-worker');

export async function loadModule(name) {
  const { default: create } = await import(pathToFileURL(path.join(moduleDir, `${name}.mjs`)).href);
  const wasmBinary = await readFile(path.join(moduleDir, `${name}.wasm`));
  return create({ wasmBinary });
}

// Module memory views must be taken afresh after any call: memory may grow.
function copyIn(m, bytes) {
  const ptr = m._quaverly_alloc(bytes.byteLength);
  m.HEAPU8.set(new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength), ptr);
  return ptr;
}

function withString(m, text, fn) {
  const size = m.lengthBytesUTF8(text) + 1;
  const ptr = m._quaverly_alloc(size);
  m.stringToUTF8(text, ptr, size);
  try {
    return fn(ptr);
  } finally {
    m._quaverly_free(ptr);
  }
}

function floatsAt(m, ptr, count) {
  return new Float32Array(m.HEAPU8.buffer, ptr, count);
}

export class Decoded {
  constructor(m, handle) {
    this.m = m;
    this.handle = handle;
  }
  get error() {
    return this.m.UTF8ToString(this.m._quaverly_decoded_error(this.handle));
  }
  get ok() {
    return this.error === '';
  }
  facts() {
    const m = this.m;
    const h = this.handle;
    return {
      sample_rate: m._quaverly_decoded_sample_rate(h),
      channels: m._quaverly_decoded_channels(h),
      duration_secs: m._quaverly_decoded_duration_secs(h),
      samples: m._quaverly_decoded_sample_count(h),
    };
  }
  get samplesPtr() {
    return this.m._quaverly_decoded_samples(this.handle);
  }
  get sampleCount() {
    return this.m._quaverly_decoded_sample_count(this.handle);
  }
  // A copy of the analysis signal.
  samples() {
    return floatsAt(this.m, this.samplesPtr, this.sampleCount).slice();
  }
  free() {
    this.m._quaverly_decoded_free(this.handle);
    this.handle = 0;
  }
}

export class Spectrogram {
  constructor(m, handle) {
    this.m = m;
    this.handle = handle;
    this.bins = m._quaverly_spectrogram_bins();
  }
  get frameCount() {
    return this.m._quaverly_spectrogram_frame_count(this.handle);
  }
  // A copy of frame t's magnitudes.
  frame(t) {
    const ptr = this.m._quaverly_spectrogram_magnitudes(this.handle);
    return floatsAt(this.m, ptr + t * this.bins * 4, this.bins).slice();
  }
  free() {
    this.m._quaverly_spectrogram_free(this.handle);
    this.handle = 0;
  }
}

export class Engine {
  static async load() {
    return new Engine(await loadModule('quaverly_engine_test'));
  }
  constructor(m) {
    this.m = m;
  }
  extensionHint(name) {
    return withString(this.m, name, (ptr) => this.m.UTF8ToString(this.m._quaverly_extension_hint(ptr)));
  }
  decode(bytes, extension = '') {
    const m = this.m;
    const ptr = copyIn(m, bytes);
    try {
      return new Decoded(m, withString(m, extension, (ext) => m._quaverly_decode(ptr, bytes.byteLength, ext)));
    } finally {
      m._quaverly_free(ptr);
    }
  }
  // Spectrogram of samples already in module memory.
  spectrogramAt(ptr, count) {
    return new Spectrogram(this.m, this.m._quaverly_spectrogram(ptr, count));
  }
  spectrogram(samples) {
    const ptr = copyIn(this.m, samples);
    try {
      return this.spectrogramAt(ptr, samples.length);
    } finally {
      this.m._quaverly_free(ptr);
    }
  }
}

// One RealFft of one backend ('pffft', 'avtx' or 'kiss').
export class FftProbe {
  static async load(backend) {
    return new FftProbeModule(await loadModule(`fft_probe_${backend}`));
  }
}

class FftProbeModule {
  constructor(m) {
    this.m = m;
  }
  // `shift` floats past an allocation's start puts both buffers off the
  // 16-byte grid that vector loads prefer.
  create(n, shift = 0) {
    return new RealFftProbe(this.m, n, shift);
  }
  // The first `count` bins of each input's transform, side by side in one
  // batch: an array of interleaved (re, im) pairs per input.
  batchForward(inputs, count) {
    const n = inputs[0].length;
    const inPtr = this.m._quaverly_alloc(inputs.length * n * 4);
    const outPtr = this.m._quaverly_alloc(inputs.length * count * 8);
    inputs.forEach((x, j) => floatsAt(this.m, inPtr + j * n * 4, n).set(x));
    this.m._quaverly_fft_batch_forward(n, inputs.length, inPtr, outPtr, count);
    const out = inputs.map((_, j) => floatsAt(this.m, outPtr + j * count * 8, 2 * count).slice());
    this.m._quaverly_free(inPtr);
    this.m._quaverly_free(outPtr);
    return out;
  }
}

class RealFftProbe {
  constructor(m, n, shift) {
    this.m = m;
    this.n = n;
    this.handle = m._quaverly_fft_new(n);
    this.realBase = m._quaverly_alloc((n + shift) * 4);
    this.binsBase = m._quaverly_alloc((n / 2 + 1) * 8 + shift * 4);
    this.realPtr = this.realBase + shift * 4;
    this.binsPtr = this.binsBase + shift * 4;
  }
  // n reals in, n/2+1 interleaved (re, im) pairs out.
  forward(real) {
    floatsAt(this.m, this.realPtr, this.n).set(real);
    this.m._quaverly_fft_forward(this.handle, this.realPtr, this.binsPtr);
    return floatsAt(this.m, this.binsPtr, this.n + 2).slice();
  }
  // Returns the n reals and the bins as the transform left them.
  inverse(bins) {
    floatsAt(this.m, this.binsPtr, this.n + 2).set(bins);
    this.m._quaverly_fft_inverse(this.handle, this.binsPtr, this.realPtr);
    return { real: floatsAt(this.m, this.realPtr, this.n).slice(), bins: floatsAt(this.m, this.binsPtr, this.n + 2).slice() };
  }
  // Runs reps transforms on whatever the buffers hold.
  repeat(reps, inverse) {
    this.m._quaverly_fft_repeat(this.handle, inverse ? 1 : 0, inverse ? this.binsPtr : this.realPtr,
      inverse ? this.realPtr : this.binsPtr, reps);
  }
  free() {
    this.m._quaverly_free(this.realBase);
    this.m._quaverly_free(this.binsBase);
    this.m._quaverly_fft_free(this.handle);
  }
}
