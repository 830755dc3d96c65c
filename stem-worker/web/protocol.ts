// The stem worker's messages: what the page may send, checked for shape,
// and the texts of every failure it can be answered with.
import { type AudioSource, isAudioSource } from '../../shared-ts/protocol';
import { isObject } from '../../shared-ts/values';

export type { AudioSource };

export const UNEXPECTED_MESSAGE = 'Unexpected message.';
export const MODEL_DOWNLOAD_FAILED = "The vocal separation model couldn't be downloaded. Check the connection and try again.";
export const MODEL_DIGEST_MISMATCH = "The vocal separation model didn't download correctly. Reload the page and try again.";
export const MODEL_UNREADABLE = 'the separation model could not be read: ';
export const FILE_UNREADABLE = 'The file could not be read.';
export const ADDRESS_UNREADABLE = "This audio couldn't be opened for vocal separation.";
export const SEPARATION_FAILED = 'separation failed: ';

export const PREPARING = 'Preparing the vocal separation model';
export const READING = 'Reading the track';
export const SEPARATING = 'Separating the vocals on this device';

// "Downloading the vocal model, one time only: 12.5 of 39.4 MB".
export function downloadingText(bytesSoFar: number, totalBytes: number): string {
  const mb = (n: number) => (n / 1_000_000).toFixed(1);
  return `Downloading the vocal model, one time only: ${mb(bytesSoFar)} of ${mb(totalBytes)} MB`;
}

// The source of a "separate" message, or null when the text is not one.
export function parseSeparate(data: unknown): AudioSource | null {
  if (typeof data !== 'string') return null;
  let value: unknown;
  try {
    value = JSON.parse(data);
  } catch {
    return null;
  }
  if (!isObject(value) || value.type !== 'separate' || !isAudioSource(value.source)) return null;
  return value.source;
}

export const progressText = (pct: number, message: string) =>
  JSON.stringify({ type: 'progress', pct: Number.isFinite(pct) ? pct : null, message });
export const errorText = (message: string) => JSON.stringify({ type: 'error', message });
