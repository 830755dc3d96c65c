// Test audio made in JavaScript the way the native tests make it
// (audio-core/tests/test_audio.cpp), so both decode the same bytes.

// amplitude * sin(2 pi f i / rate) in 32-bit floats.
export function sine(freqHz, secs, rate, amplitude = 0.5) {
  const n = Math.round(secs * rate);
  const out = new Float32Array(n);
  const a = Math.fround(amplitude);
  for (let i = 0; i < n; i++) out[i] = Math.fround(a * Math.fround(Math.sin((2 * Math.PI * freqHz * i) / rate)));
  return out;
}

// 16-bit PCM WAV of interleaved samples in -1..1.
export function wavS16(interleaved, rate, channels) {
  const dataBytes = interleaved.length * 2;
  const b = Buffer.alloc(44 + dataBytes);
  b.write('RIFF', 0, 'latin1');
  b.writeUInt32LE(36 + dataBytes, 4);
  b.write('WAVEfmt ', 8, 'latin1');
  b.writeUInt32LE(16, 16);
  b.writeUInt16LE(1, 20);
  b.writeUInt16LE(channels, 22);
  b.writeUInt32LE(rate, 24);
  b.writeUInt32LE(rate * channels * 2, 28);
  b.writeUInt16LE(channels * 2, 32);
  b.writeUInt16LE(16, 34);
  b.write('data', 36, 'latin1');
  b.writeUInt32LE(dataBytes, 40);
  interleaved.forEach((x, i) => {
    const v = Math.fround(Math.min(Math.max(x, -1), 1) * 32767);
    b.writeInt16LE(Math.sign(v) * Math.round(Math.abs(v)), 44 + 2 * i); // half away from zero
  });
  return b;
}
