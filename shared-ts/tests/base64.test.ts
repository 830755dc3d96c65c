import { describe, expect, it } from 'vitest';

import { decodeBase64, decodeWithTable, encodeBase64 } from '../base64';

describe('base64', () => {
  // Lengths around the 3-byte groups and the encoder's slices.
  it.each([0, 1, 2, 3, 0x8000 + 1, 100_000])('round-trips %i bytes as standard base64', (length) => {
    const bytes = Uint8Array.from({ length }, (_, i) => (i * 7919) & 0xff);
    const text = encodeBase64(bytes);
    expect(text).toBe(Buffer.from(bytes).toString('base64'));
    expect(decodeWithTable(text)).toEqual(bytes);
    expect(decodeBase64(text)).toEqual(bytes);
  });

  it.each(['A', 'AB=C', 'AAA*', 'AB==AAAA', 'AB=', 'AR==', 'AAB=', 'é==='])('refuses %j', (text) => {
    expect(decodeWithTable(text)).toBeNull();
  });
});
