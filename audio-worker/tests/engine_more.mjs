// Wrappers over the module's track, demo, fingerprint and clips entry
// points, for an Engine from engine.mjs. Each copies its result out of
// module memory and frees the handle. Shared by the tests and the timing
// script.

function copyIn(m, bytes) {
  const ptr = m._quaverly_alloc(bytes.byteLength);
  m.HEAPU8.set(new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength), ptr);
  return ptr;
}

function withStrings(m, texts, fn) {
  const ptrs = texts.map((text) => {
    const size = m.lengthBytesUTF8(text) + 1;
    const ptr = m._quaverly_alloc(size);
    m.stringToUTF8(text, ptr, size);
    return ptr;
  });
  try {
    return fn(...ptrs);
  } finally {
    ptrs.forEach((p) => m._quaverly_free(p));
  }
}

function bytesAt(m, ptr, size) {
  return new Uint8Array(m.HEAPU8.buffer, ptr, size).slice();
}

// A text handle: { ok: true, value } with the parsed JSON, or { ok: false, error }.
function takeText(m, handle) {
  try {
    const error = m.UTF8ToString(m._quaverly_text_error(handle));
    if (error !== '') return { ok: false, error };
    return { ok: true, value: JSON.parse(m.UTF8ToString(m._quaverly_text_json(handle))) };
  } finally {
    m._quaverly_text_free(handle);
  }
}

// Decodes and measures a file's bytes; the summary or the failure.
export function analyse(engine, bytes, extension = '', label = 'A') {
  const m = engine.m;
  const ptr = copyIn(m, bytes);
  try {
    return takeText(m, withStrings(m, [extension, label], (ext, lab) => m._quaverly_analyse(ptr, bytes.byteLength, ext, lab)));
  } finally {
    m._quaverly_free(ptr);
  }
}

// Fingerprint of 22,050 Hz samples already in module memory.
export function fingerprintAt(engine, ptr, count) {
  return takeText(engine.m, engine.m._quaverly_fingerprint(ptr, count));
}

export function fingerprint(engine, samples) {
  const ptr = copyIn(engine.m, samples);
  try {
    return fingerprintAt(engine, ptr, samples.length);
  } finally {
    engine.m._quaverly_free(ptr);
  }
}

// The demo pair of a preset: [{ name, wav }, { name, wav }].
export function demoPair(engine, preset) {
  const m = engine.m;
  const handle = withStrings(m, [preset], (p) => m._quaverly_demo_pair(p));
  try {
    return [0, 1].map((i) => ({
      name: m.UTF8ToString(m._quaverly_demo_name(handle, i)),
      wav: bytesAt(m, m._quaverly_demo_wav(handle, i), m._quaverly_demo_wav_size(handle, i)),
    }));
  } finally {
    m._quaverly_demo_free(handle);
  }
}

export const CLIP_NAMES = ['a', 'b', 'b_transposed', 'a_mid', 'b_mid'];

// The five clips of samples already in module memory, left in the handle.
export function clipsHandleAt(engine, a, b, window, shift, tempoA, tempoB) {
  const [a0, a1, b0, b1] = window;
  return engine.m._quaverly_clips(a.ptr, a.count, b.ptr, b.count, a0, a1, b0, b1, shift, tempoA, tempoB);
}

// The five clips as WAV files: { wavs: {a, b, ...}, sync_offset, sync_alignment_ms }.
export function clips(engine, samplesA, samplesB, window, shift, tempoA, tempoB) {
  const m = engine.m;
  const a = { ptr: copyIn(m, samplesA), count: samplesA.length };
  const b = { ptr: copyIn(m, samplesB), count: samplesB.length };
  const handle = clipsHandleAt(engine, a, b, window, shift, tempoA, tempoB);
  m._quaverly_free(a.ptr);
  m._quaverly_free(b.ptr);
  try {
    const wavs = {};
    CLIP_NAMES.forEach((name, i) => {
      wavs[name] = bytesAt(m, m._quaverly_clips_wav(handle, i), m._quaverly_clips_wav_size(handle, i));
    });
    return {
      wavs,
      sync_offset: m._quaverly_clips_sync_offset(handle),
      sync_alignment_ms: m._quaverly_clips_sync_alignment_ms(handle),
    };
  } finally {
    m._quaverly_clips_free(handle);
  }
}
