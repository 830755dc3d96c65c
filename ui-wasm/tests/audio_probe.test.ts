// What a chosen file is, from its first bytes and its header.
import { describe, expect, it } from 'vitest';
import { DAMAGED, NOT_AUDIO, probeAudio, SILENT, sniffFormat, wavSeconds } from '../audio_probe';

const bytes = (...parts: (string | number[])[]) =>
  Uint8Array.from(parts.flatMap((p) => (typeof p === 'string' ? [...p].map((c) => c.charCodeAt(0)) : p)));

describe('the format of a file', () => {
  it.each([
    [bytes('RIFF', [0, 0, 0, 0], 'WAVEfmt '), 'WAV'],
    [bytes('FORM', [0, 0, 0, 0], 'AIFF'), 'AIFF'],
    [bytes('caff'), 'CAF'],
    [bytes('fLaC'), 'FLAC'],
    [bytes('OggS', [0, 2], 'xxxxxxxxxxxxxxxxxxxxxx', [1], 'vorbis'), 'Ogg Vorbis'],
    [bytes('OggS', [0, 2], 'xxxxxxxxxxxxxxxxxxxxxx', 'OpusHead'), 'Ogg Opus'],
    [bytes([0, 0, 0, 32], 'ftypM4A '), 'M4A'],
    [bytes([0x1a, 0x45, 0xdf, 0xa3], 'xxxxwebm'), 'WebM'],
    [bytes('ID3', [4, 0]), 'MP3'],
    [bytes([0xff, 0xfb, 0x90]), 'MP3'],
    [bytes([0xff, 0xf1, 0x50]), 'AAC'],
  ])('%j is %s', (head, label) => {
    expect(sniffFormat(head)?.label).toBe(label);
  });

  it.each([[bytes('these are words')], [bytes('<html>')], [new Uint8Array(0)], [bytes('PK', [3, 4])]])(
    '%j is not audio',
    (head) => expect(sniffFormat(head)).toBeNull(),
  );
});

describe('reading a chosen file', () => {
  const decodes = (secs: number, peak = 0.5) => async () => ({ secs, peak });
  const fails = async () => {
    throw new Error('EncodingError');
  };

  it('gives the format and the length the decoder reads', async () => {
    expect(await probeAudio(bytes('fLaC', [0, 0, 0, 34]), decodes(185.9))).toEqual({ ok: true, kind: 'FLAC · 3:05', secs: 185.9 });
  });

  it('refuses what is not audio, and a file the browser should decode but cannot', async () => {
    expect(await probeAudio(bytes('hello'), decodes(1))).toEqual({ ok: false, error: NOT_AUDIO });
    expect(await probeAudio(bytes('ID3', [4, 0]), fails)).toEqual({ ok: false, error: DAMAGED });
  });

  it('refuses a silent file: nothing above -60 dBFS', async () => {
    expect(await probeAudio(bytes('fLaC'), decodes(30, 0.0009))).toEqual({ ok: false, error: SILENT });
    expect((await probeAudio(bytes('fLaC'), decodes(30, 0.002))).ok).toBe(true);
  });

  it('keeps a format only the engine decodes, with the length its header gives', async () => {
    expect(await probeAudio(bytes('caff', [0, 1]), fails)).toEqual({ ok: true, kind: 'CAF', secs: null });
    // 8,000 frames of 4 bytes at 4 kHz: 2 s (an ADPCM or 24-bit WAV the browser may not decode).
    const header = bytes('RIFF', [0, 0, 0, 0], 'WAVEfmt ', [16, 0, 0, 0, 1, 0, 2, 0, 0xa0, 0x0f, 0, 0, 0, 0, 0, 0, 4, 0, 16, 0], 'data', [0, 0x7d, 0, 0]);
    expect(wavSeconds(Uint8Array.from([...header, ...new Uint8Array(32000)]))).toBe(2);
    expect(await probeAudio(Uint8Array.from([...header, ...new Uint8Array(32000)]), fails)).toEqual({ ok: true, kind: 'WAV · 0:02', secs: 2 });
  });
});
