// Proof links: a result's share summary packed into the address fragment
// ("#v1=" + URL-safe base64 of raw DEFLATE of its JSON), or "#s=" + the id of
// a summary kept by the account's share store. Unpacking is bounded so a
// hostile link cannot make the page inflate megabytes or hang.
import { deflateSync, Inflate } from 'fflate';
import { decodeBase64, encodeBase64 } from '../../../shared-ts/base64';
import { sha256Hex } from '../../../shared-ts/digest';
import { isObject } from '../../../shared-ts/values';

export const PROOF_PREFIX = '#v1=';
export const SHORT_PREFIX = '#s=';
// A summary is well under 2 KB of JSON; anything inflating past this is not one.
export const MAX_PAYLOAD_BYTES = 64 * 1024;
// Input is read in small slices so one slice cannot expand past ~1 MB.
const INFLATE_SLICE = 1024;
const MAX_HASH_CHARS = 96 * 1024;

export interface ShareStore {
  load(id: string): Promise<unknown>;
}

// URL-safe base64 without padding, over the standard codec.
function toBase64Url(bytes: Uint8Array): string {
  return encodeBase64(bytes).replaceAll('+', '-').replaceAll('/', '_').replace(/=+$/, '');
}

function fromBase64Url(text: string): Uint8Array | null {
  if (!/^[A-Za-z0-9_-]*$/.test(text)) return null;
  const standard = text.replaceAll('-', '+').replaceAll('_', '/');
  return decodeBase64(standard + '='.repeat((4 - (standard.length % 4)) % 4));
}

export function encodeProofHash(payload: unknown): string {
  try {
    const json = JSON.stringify(payload);
    if (typeof json !== 'string') return '';
    return PROOF_PREFIX + toBase64Url(deflateSync(new TextEncoder().encode(json)));
  } catch {
    return '';
  }
}

// Raw DEFLATE, stopped as soon as the output passes `limit` bytes.
export function inflateBounded(data: Uint8Array, limit: number): Uint8Array | null {
  const parts: Uint8Array[] = [];
  let total = 0;
  let broken = false;
  const inflater = new Inflate((chunk) => {
    total += chunk.length;
    if (total <= limit) parts.push(chunk);
  });
  try {
    for (let at = 0; at < data.length && total <= limit; at += INFLATE_SLICE) {
      const end = Math.min(data.length, at + INFLATE_SLICE);
      inflater.push(data.subarray(at, end), end === data.length);
    }
  } catch {
    broken = true;
  }
  if (broken || total > limit) return null;
  const out = new Uint8Array(total);
  let at = 0;
  for (const part of parts) {
    out.set(part, at);
    at += part.length;
  }
  return out;
}

export function unpackProof(hash: string): Record<string, unknown> | null {
  if (typeof hash !== 'string' || hash.length > MAX_HASH_CHARS) return null;
  const packed = fromBase64Url(hash.startsWith(PROOF_PREFIX) ? hash.slice(PROOF_PREFIX.length) : hash);
  if (!packed || packed.length === 0) return null;
  const bytes = inflateBounded(packed, MAX_PAYLOAD_BYTES);
  if (!bytes) return null;
  try {
    const value: unknown = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(bytes));
    return isObject(value) ? value : null;
  } catch {
    return null;
  }
}

// "#s=" and exactly ten letters or digits; anything else is a packed payload.
export function shortId(hash: string): string | null {
  const match = /^#s=([A-Za-z0-9]{10})$/.exec(hash);
  return match ? match[1] : null;
}

export async function decodeProofHash(hash: string, store: () => ShareStore | null): Promise<Record<string, unknown> | null> {
  if (typeof hash !== 'string') return null;
  const id = shortId(hash);
  if (id === null) return hash.startsWith(SHORT_PREFIX) ? null : unpackProof(hash);
  const shares = store();
  if (!shares) return null;
  try {
    const payload = await shares.load(id);
    return isObject(payload) ? payload : null;
  } catch {
    return null;
  }
}

export function proofUrl(location: { origin: string; pathname: string }, hash: string): string {
  return location.origin + location.pathname + hash;
}

// The first six bytes of the SHA-256, in hex; empty when it cannot be made.
export async function hashArrayBuffer(bytes: ArrayBuffer | ArrayBufferView, subtle: SubtleCrypto | undefined): Promise<string> {
  return subtle ? (await sha256Hex(bytes, subtle)).slice(0, 12) : '';
}

export interface PermalinkHost {
  location: { origin: string; pathname: string; search: string };
  replaceHash(hash: string): void;
  writeText(text: string): Promise<void>;
}

export async function copyProofPermalink(host: PermalinkHost, hash: string): Promise<boolean> {
  if (!hash) return false;
  try {
    host.replaceHash(hash);
    await host.writeText(host.location.origin + host.location.pathname + host.location.search + hash);
    return true;
  } catch {
    return false;
  }
}
