// The engine worker's messages: what the page may send, checked for shape,
// and the texts of every failure the page can be answered with.

import { isObject } from './values';

export type AudioSource =
  | { type: 'FileUpload'; data: { name: string; bytes_b64: string } }
  | { type: 'WebUrl'; data: { url: string; label: string | null } };

export interface ComparisonRequest {
  track_a: AudioSource;
  track_b: AudioSource;
  separate_vocals: boolean;
  vocals_a: string | null;
  vocals_b: string | null;
}

export type PageMessage =
  | { type: 'compare'; request: ComparisonRequest }
  | { type: 'demo'; preset: string }
  | { type: 'fingerprint' }
  | { type: 'clips'; window: number };

export const UNEXPECTED_MESSAGE = 'Unexpected message.';
export const NO_COMPARISON_YET = 'Analyse two tracks first.';
export const PASSAGE_NOT_AVAILABLE = 'That passage is not available.';

export function unreadableFileText(label: string): string {
  return `${label}: the file could not be read.`;
}

export function unreachableAddressText(label: string): string {
  return `${label}: this website doesn't allow its audio to be opened here. Download the file, then add it with Local file.`;
}

export function isAudioSource(value: unknown): value is AudioSource {
  if (!isObject(value) || !isObject(value.data)) return false;
  const data = value.data;
  if (value.type === 'FileUpload') return typeof data.name === 'string' && typeof data.bytes_b64 === 'string';
  if (value.type === 'WebUrl') {
    return typeof data.url === 'string' && (data.label === null || data.label === undefined || typeof data.label === 'string');
  }
  return false;
}

const isOptionalText = (value: unknown) => value === null || value === undefined || typeof value === 'string';

export function isComparisonRequest(value: unknown): value is ComparisonRequest {
  return (
    isObject(value) &&
    isAudioSource(value.track_a) &&
    isAudioSource(value.track_b) &&
    typeof value.separate_vocals === 'boolean' &&
    isOptionalText(value.vocals_a) &&
    isOptionalText(value.vocals_b)
  );
}

// A window index: a missing or non-integer one counts as 0; a negative one
// (or one past what an index can be) is kept so it is refused as a passage.
function windowIndex(value: unknown): number {
  if (typeof value !== 'number' || !Number.isInteger(value)) return 0;
  return value;
}

// The page's JSON text as a message, or null when it is not one.
export function parsePageMessage(text: string): PageMessage | null {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (!isObject(value) || typeof value.type !== 'string') return null;
  switch (value.type) {
    case 'compare':
      return isComparisonRequest(value.request) ? { type: 'compare', request: value.request } : null;
    case 'demo':
      return { type: 'demo', preset: typeof value.preset === 'string' ? value.preset : 'similar' };
    case 'fingerprint':
      return { type: 'fingerprint' };
    case 'clips':
      return { type: 'clips', window: windowIndex(value.window) };
    default:
      return null;
  }
}

// The file name of an address: the text after its last "/".
export function addressFileName(url: string): string {
  return url.slice(url.lastIndexOf('/') + 1);
}

export function errorText(message: string): string {
  return JSON.stringify({ type: 'error', message });
}
