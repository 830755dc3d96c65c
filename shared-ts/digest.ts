// SHA-256 in hex by the browser's own hash, which runs several times faster
// than the engine's and off the worker's thread. Empty when the browser has
// none to offer (pages served without a secure context) or it fails: the
// engine then hashes the file itself, and a model check fails.
export async function sha256Hex(
  bytes: ArrayBuffer | ArrayBufferView,
  subtle: SubtleCrypto | undefined = globalThis.crypto?.subtle,
): Promise<string> {
  if (!subtle) return '';
  try {
    const digest = new Uint8Array(await subtle.digest('SHA-256', bytes as BufferSource));
    let hex = '';
    for (const byte of digest) hex += byte.toString(16).padStart(2, '0');
    return hex;
  } catch {
    return '';
  }
}
