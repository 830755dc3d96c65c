// Proof links: packing round trips, the short-id form, and hostile input
// that must come back null quickly.
import { deflateSync } from 'fflate';
import { describe, expect, it } from 'vitest';
import {
  copyProofPermalink,
  decodeProofHash,
  encodeProofHash,
  hashArrayBuffer,
  MAX_PAYLOAD_BYTES,
  proofUrl,
  type ShareStore,
} from '../quaverly_features/proof_link';

const noStore = () => null;

const FULL = {
  quaverlyScore: 49.6,
  verdictLabel: 'Moderate similarity',
  harmonicPct: 61.25,
  melodyPct: 0,
  timbrePct: 100,
  patternPct: 33.3,
  sharedRecording: 'A 0:12–0:20 reused in B 1:02–1:10',
  trackAName: 'Café del Mar — “Ñandú” 🎵 (30-second Apple Music preview)',
  trackBName: '東京の夜.flac',
  trackATime: '0:35–0:50',
  trackBTime: '1:10–1:25',
  keyA: 'C Major',
  keyB: 'E Major',
  transposition: 'B is 4 semitones above A',
  bpmA: 120,
  bpmB: 119.5,
  hashA: '0123456789ab',
  hashB: 'ba9876543210',
  card: { size: 'story', names: false, details: true },
};

const pack = (bytes: Uint8Array) =>
  '#v1=' + Buffer.from(deflateSync(bytes)).toString('base64').replaceAll('+', '-').replaceAll('/', '_').replace(/=+$/, '');

describe('proof links', () => {
  it('round-trips every field, Unicode names included, in a URL-safe fragment', async () => {
    const hash = encodeProofHash(FULL);
    expect(hash).toMatch(/^#v1=[A-Za-z0-9_-]+$/);
    expect(await decodeProofHash(hash, noStore)).toEqual(FULL);
    expect(await decodeProofHash(encodeProofHash({}), noStore)).toEqual({});
  });

  it.each([
    ['a short id of three characters', '#s=abc'],
    ['a short id of eleven characters', '#s=abcdefghijk'],
    ['not base64', '#v1=***'],
    ['base64 but not deflate', '#v1=AAAAAAAA'],
    ['an array', pack(new TextEncoder().encode('[1,2,3]'))],
    ['a number', pack(new TextEncoder().encode('42'))],
    ['null', pack(new TextEncoder().encode('null'))],
    ['text that is not UTF-8', pack(new Uint8Array([0x7b, 0xff, 0xfe, 0x7d]))],
    ['an empty fragment', '#v1='],
  ])('decodes %s to null', async (_what, hash) => {
    expect(await decodeProofHash(hash, noStore)).toBeNull();
  });

  it('gives up on a deflate bomb within a second', async () => {
    const bomb = pack(new Uint8Array(24 * 1024 * 1024).fill(0x20));
    expect(bomb.length).toBeLessThan(90_000);
    const started = performance.now();
    expect(await decodeProofHash(bomb, noStore)).toBeNull();
    expect(performance.now() - started).toBeLessThan(1000);
    // Just under the limit still opens.
    const padded = { pad: 'x'.repeat(MAX_PAYLOAD_BYTES - 20) };
    expect(await decodeProofHash(encodeProofHash(padded), noStore)).toEqual(padded);
  });

  it('loads a ten-character short id through the share store, and only an object', async () => {
    const asked: string[] = [];
    const store = (answer: unknown): ShareStore => ({
      load: async (id) => {
        asked.push(id);
        if (answer instanceof Error) throw answer;
        return answer;
      },
    });
    expect(await decodeProofHash('#s=Ab3dE6gH9k', () => store({ quaverlyScore: 12 }))).toEqual({ quaverlyScore: 12 });
    expect(asked).toEqual(['Ab3dE6gH9k']);
    expect(await decodeProofHash('#s=Ab3dE6gH9k', () => store('text'))).toBeNull();
    expect(await decodeProofHash('#s=Ab3dE6gH9k', () => store(new Error('offline')))).toBeNull();
    // No account script yet: nothing to load from.
    expect(await decodeProofHash('#s=Ab3dE6gH9k', noStore)).toBeNull();
  });

  it('builds the address and copies it with the fragment set', async () => {
    const location = { origin: 'https://example.test', pathname: '/app/', search: '' };
    expect(proofUrl(location, '#v1=abc')).toBe('https://example.test/app/#v1=abc');
    const copied: string[] = [];
    const hashes: string[] = [];
    const host = { location, replaceHash: (h: string) => hashes.push(h), writeText: async (t: string) => void copied.push(t) };
    expect(await copyProofPermalink(host, '#v1=abc')).toBe(true);
    expect(hashes).toEqual(['#v1=abc']);
    expect(copied).toEqual(['https://example.test/app/#v1=abc']);
    const refusing = { ...host, writeText: async () => Promise.reject(new Error('denied')) };
    expect(await copyProofPermalink(refusing, '#v1=abc')).toBe(false);
    expect(await copyProofPermalink(host, '')).toBe(false);
  });

  it('hashes bytes to the first 12 hexadecimal digits of SHA-256', async () => {
    const bytes = new TextEncoder().encode('abc');
    expect(await hashArrayBuffer(bytes, globalThis.crypto.subtle)).toBe('ba7816bf8f01');
    expect(await hashArrayBuffer(bytes.buffer, globalThis.crypto.subtle)).toBe('ba7816bf8f01');
    expect(await hashArrayBuffer(bytes, undefined)).toBe('');
  });
});
