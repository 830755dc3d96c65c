// Standard base64 (RFC 4648 alphabet, "=" padding) to bytes and back. The
// browser's own codec is used where it exists; the table codec serves older
// engines and Node.

type NativeBase64 = {
  fromBase64?: (text: string, options?: { alphabet?: string; lastChunkHandling?: string }) => Uint8Array;
};
type NativeToBase64 = { toBase64?: () => string };

const ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
const VALUES = (() => {
  const table = new Int16Array(128).fill(-1);
  for (let i = 0; i < ALPHABET.length; i++) table[ALPHABET.charCodeAt(i)] = i;
  return table;
})();

// The bytes, or null when the text is not base64 (stray characters, a bad
// length or padding).
export function decodeBase64(text: string): Uint8Array | null {
  const native = (Uint8Array as unknown as NativeBase64).fromBase64;
  if (native) {
    try {
      return native(text, { lastChunkHandling: 'strict' });
    } catch {
      return null;
    }
  }
  return decodeWithTable(text);
}

export function decodeWithTable(text: string): Uint8Array | null {
  let end = text.length;
  if (end % 4 !== 0) return null;
  let padding = 0;
  while (padding < 2 && end > 0 && text.charCodeAt(end - 1) === 61) {
    end--;
    padding++;
  }
  const out = new Uint8Array((text.length / 4) * 3 - padding);
  let o = 0;
  let i = 0;
  const value = (k: number): number => {
    const c = text.charCodeAt(k);
    return c < 128 ? VALUES[c] : -1;
  };
  for (; i + 4 <= end; i += 4) {
    const a = value(i), b = value(i + 1), c = value(i + 2), d = value(i + 3);
    if ((a | b | c | d) < 0) return null;
    const n = (a << 18) | (b << 12) | (c << 6) | d;
    out[o++] = n >> 16;
    out[o++] = (n >> 8) & 255;
    out[o++] = n & 255;
  }
  const rest = end - i;
  if (rest === 2 || rest === 3) {
    const a = value(i), b = value(i + 1), c = rest === 3 ? value(i + 2) : 0;
    if ((a | b | c) < 0) return null;
    // Bits below the last byte must be zero, as the strict codec asks.
    if (rest === 2 ? (b & 15) !== 0 : (c & 3) !== 0) return null;
    const n = (a << 18) | (b << 12) | (c << 6);
    out[o++] = n >> 16;
    if (rest === 3) out[o++] = (n >> 8) & 255;
  } else if (rest !== 0) {
    return null;
  }
  return out;
}

export function encodeBase64(bytes: Uint8Array): string {
  const native = (bytes as unknown as NativeToBase64).toBase64;
  if (native) return native.call(bytes);
  let out = '';
  const chunk = 0x8000;
  for (let i = 0; i < bytes.length; i += chunk) {
    out += String.fromCharCode(...bytes.subarray(i, i + chunk));
  }
  return btoa(out);
}
