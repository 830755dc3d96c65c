// What a chosen file is, read when it is chosen: its format from its first
// bytes and its length, so the track card can say it and a file that is not
// audio is refused at once instead of after Analyse.
import { minSec } from './format';

export interface AudioFormat {
  // What the card shows ("WAV", "Ogg Vorbis", ...).
  label: string;
  // The browser decodes every file of this format, so a failed decode means
  // a damaged file (the engine decodes more than the browser does: ADPCM
  // WAV, ALAC, AIFF, CAF).
  browserDecodes: boolean;
}

export type Probe = { ok: true; kind: string; secs: number | null } | { ok: false; error: string };

export const NOT_AUDIO =
  "This file isn't audio Quaverly can read. Choose a WAV, AIFF, MP3, FLAC, M4A, AAC, Ogg, Opus or WebM file.";
export const DAMAGED = "This file couldn't be decoded: it may be damaged or cut short. Choose another copy.";
export const SILENT = 'This file is silent: there is no music in it to compare. Choose another file.';

// Below this peak (-60 dBFS) a file holds nothing but noise floor.
const SILENT_PEAK = 0.001;

const ascii = (b: Uint8Array, at: number, text: string) =>
  b.length >= at + text.length && [...text].every((c, i) => b[at + i] === c.charCodeAt(0));

const contains = (b: Uint8Array, text: string, limit = 4096) => {
  const end = Math.min(b.length - text.length, limit);
  for (let i = 0; i <= end; i++) if (ascii(b, i, text)) return true;
  return false;
};

// The container (and codec, where the first bytes say it) of a file.
export function sniffFormat(b: Uint8Array): AudioFormat | null {
  if (ascii(b, 0, 'RIFF') && ascii(b, 8, 'WAVE')) return { label: 'WAV', browserDecodes: false };
  if (ascii(b, 0, 'FORM') && (ascii(b, 8, 'AIFF') || ascii(b, 8, 'AIFC'))) return { label: 'AIFF', browserDecodes: false };
  if (ascii(b, 0, 'caff')) return { label: 'CAF', browserDecodes: false };
  if (ascii(b, 0, 'fLaC')) return { label: 'FLAC', browserDecodes: true };
  if (ascii(b, 0, 'OggS')) {
    if (contains(b, 'OpusHead')) return { label: 'Ogg Opus', browserDecodes: true };
    if (contains(b, 'FLAC')) return { label: 'Ogg FLAC', browserDecodes: true };
    return { label: 'Ogg Vorbis', browserDecodes: true };
  }
  if (ascii(b, 4, 'ftyp')) return { label: 'M4A', browserDecodes: false };
  if (b[0] === 0x1a && b[1] === 0x45 && b[2] === 0xdf && b[3] === 0xa3) {
    return { label: contains(b, 'webm') ? 'WebM' : 'Matroska', browserDecodes: false };
  }
  if (ascii(b, 0, 'ID3')) return { label: 'MP3', browserDecodes: true };
  if (b.length >= 2 && b[0] === 0xff && (b[1] & 0xe0) === 0xe0) {
    // Layer bits 00 are AAC's ADTS; the others MPEG audio.
    return (b[1] & 0x06) === 0 ? { label: 'AAC', browserDecodes: true } : { label: 'MP3', browserDecodes: true };
  }
  return null;
}

// The length of a plain WAV from its header, where no decode is needed.
export function wavSeconds(b: Uint8Array): number | null {
  if (!ascii(b, 0, 'RIFF') || !ascii(b, 8, 'WAVE')) return null;
  const view = new DataView(b.buffer, b.byteOffset, b.byteLength);
  let rate = 0;
  let blockAlign = 0;
  for (let at = 12; at + 8 <= b.length; ) {
    const size = view.getUint32(at + 4, true);
    if (ascii(b, at, 'fmt ') && at + 16 <= b.length) {
      rate = view.getUint32(at + 12, true);
      blockAlign = view.getUint16(at + 20, true);
    } else if (ascii(b, at, 'data')) {
      if (!rate || !blockAlign) return null;
      // A stream that was cut short counts what is there.
      const bytes = Math.min(size, b.length - at - 8);
      return Math.floor(bytes / blockAlign) / rate;
    }
    at += 8 + size + (size % 2);
  }
  return null;
}

// A file's length in seconds and its highest sample level (0..1).
export type Decoder = (bytes: ArrayBuffer) => Promise<{ secs: number; peak: number }>;

// The browser's own decoder.
export const browserDecoder: Decoder = async (bytes) => {
  const Context = globalThis.OfflineAudioContext;
  if (!Context) throw new Error('no audio decoder');
  const decoded = await new Context(1, 1, 22050).decodeAudioData(bytes);
  let peak = 0;
  for (let c = 0; c < decoded.numberOfChannels; c++) {
    for (const x of decoded.getChannelData(c)) peak = Math.max(peak, Math.abs(x));
  }
  return { secs: decoded.duration, peak };
};

export async function probeAudio(bytes: Uint8Array, decode: Decoder = browserDecoder): Promise<Probe> {
  const format = sniffFormat(bytes);
  if (!format) return { ok: false, error: NOT_AUDIO };
  let secs: number | null = null;
  try {
    const decoded = await decode(bytes.slice().buffer);
    if (decoded.peak < SILENT_PEAK) return { ok: false, error: SILENT };
    secs = decoded.secs;
  } catch {
    // The engine decodes more than the browser: only a format the browser
    // always decodes is refused here.
    if (format.browserDecodes) return { ok: false, error: DAMAGED };
    secs = wavSeconds(bytes);
  }
  const known = secs !== null && Number.isFinite(secs);
  return { ok: true, kind: known ? `${format.label} · ${minSec(secs)}` : format.label, secs: known ? secs : null };
}
