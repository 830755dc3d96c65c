// Peak envelope of a WAV clip for the waveform chart: the largest absolute
// sample of each column's frames, on the first channel, over 32,768.
export function wavEnvelope(bytes: Uint8Array, columns: number): Float32Array | null {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const id = (at: number) => String.fromCharCode(bytes[at], bytes[at + 1], bytes[at + 2], bytes[at + 3]);
  let channels = 0;
  let bits = 0;
  let at = 12;
  while (at + 8 <= bytes.length) {
    const chunk = id(at);
    const size = view.getUint32(at + 4, true);
    const body = at + 8;
    if (chunk === 'fmt ' && body + 16 <= bytes.length) {
      channels = view.getUint16(body + 2, true);
      bits = view.getUint16(body + 14, true);
    } else if (chunk === 'data') {
      if (bits !== 16 || channels < 1) return null;
      const available = Math.min(size, bytes.length - body);
      const frames = Math.floor(available / (2 * channels));
      const out = new Float32Array(columns);
      for (let c = 0; c < columns; c++) {
        const from = Math.floor((c * frames) / columns);
        const to = Math.max(from + 1, Math.floor(((c + 1) * frames) / columns));
        let peak = 0;
        for (let f = from; f < to && f < frames; f++) {
          peak = Math.max(peak, Math.abs(view.getInt16(body + f * 2 * channels, true)));
        }
        out[c] = peak / 32768;
      }
      return out;
    }
    at = body + size + (size & 1);
  }
  return null;
}
