// The page side of the catalogue search: the song decoded on this device,
// mixed down to 16 kHz mono 16-bit samples, and sent with its title to the
// service, which answers with the closest released songs.
import { isObject } from '../../../shared-ts/values';

export const SIGN_IN_NEEDED = 'Sign in or create an Halvik account to search the catalogue.';
export const NOT_AUDIO = "This file couldn't be read as audio. Try an MP3, M4A, WAV or FLAC file.";
export const TOO_SHORT = 'The song needs to be at least 5 seconds long.';
export const UNREACHABLE = "Quaverly couldn't be reached. Check your connection and try again. Nothing was used.";
export const notFinished = (status: number) => `The search didn't finish (${status}). Nothing was used.`;

export const STAGE_READING = 'Reading your song';
export const STAGE_SEARCHING = 'Searching the catalogue';

export const SEARCH_PATH = '/v1/catalogue/search';
export const SEARCH_LIMIT = 500;
export const RATE_HZ = 16_000;
export const MIN_SECS = 5;
export const MAX_SECS = 1_200;

// The message is what the page shows; the code tells the page what to do
// about it ("SIGN_IN", or the service's own).
export class CatalogueError extends Error {
  readonly code: string | undefined;
  constructor(message: string, code?: string) {
    super(message);
    this.name = 'CatalogueError';
    this.code = code;
  }
}

// The browser pieces the search uses, so it runs against stand-ins in tests.
export interface DecodedAudio {
  readonly duration: number;
}
export interface OfflineContextLike {
  readonly destination: unknown;
  createBufferSource(): {
    buffer: DecodedAudio | null;
    connect(destination: never): unknown;
    start(when?: number): void;
  };
  startRendering(): Promise<{ getChannelData(channel: number): Float32Array }>;
}
export interface AnswerLike {
  ok: boolean;
  status: number;
  text(): Promise<string>;
}
export interface CatalogueEnv {
  token(): Promise<string | null>;
  base(): string;
  decode(bytes: ArrayBuffer): Promise<DecodedAudio>;
  offlineContext(channels: number, frames: number, rateHz: number): OfflineContextLike;
  fetch(address: string, init: { method: string; headers: Record<string, string>; body: ArrayBuffer }): Promise<AnswerLike>;
}

export interface Catalogue {
  search(
    file: Blob,
    ownTitle?: string | null,
    onStage?: ((stage: string) => void) | null,
    ownArtist?: string | null,
  ): Promise<unknown>;
}

// x × 32,767 rounded half up and clamped, as little-endian 16-bit samples.
export function toPcm16(samples: Float32Array): ArrayBuffer {
  const out = new ArrayBuffer(samples.length * 2);
  const view = new DataView(out);
  for (let i = 0; i < samples.length; i++) {
    const x = Math.floor(samples[i] * 32_767 + 0.5);
    // NaN is written as silence.
    view.setInt16(i * 2, x >= 32_767 ? 32_767 : x <= -32_768 ? -32_768 : x || 0, true);
  }
  return out;
}

export function searchAddress(base: string, ownTitle?: string | null, ownArtist?: string | null): string {
  const own = encodeURIComponent(ownTitle ?? '');
  const artist = encodeURIComponent(ownArtist ?? '');
  return `${base.replace(/\/+$/, '')}${SEARCH_PATH}?own=${own}&own_artist=${artist}&limit=${SEARCH_LIMIT}`;
}

async function readPcm(env: CatalogueEnv, file: Blob): Promise<ArrayBuffer> {
  let decoded: DecodedAudio;
  try {
    decoded = await env.decode(await file.arrayBuffer());
  } catch {
    throw new CatalogueError(NOT_AUDIO);
  }
  const seconds = Math.min(decoded.duration, MAX_SECS);
  if (!(seconds >= MIN_SECS)) throw new CatalogueError(TOO_SHORT);
  const frames = Math.floor(seconds * RATE_HZ);
  let rendered: Float32Array;
  try {
    // The offline graph mixes the channels down and resamples.
    const context = env.offlineContext(1, frames, RATE_HZ);
    const source = context.createBufferSource();
    source.buffer = decoded;
    source.connect(context.destination as never);
    source.start(0);
    rendered = (await context.startRendering()).getChannelData(0).subarray(0, frames);
  } catch {
    throw new CatalogueError(NOT_AUDIO);
  }
  return toPcm16(rendered);
}

export function createCatalogue(env: CatalogueEnv): Catalogue {
  return {
    async search(file, ownTitle, onStage, ownArtist) {
      const stage = (text: string) => {
        try {
          onStage?.(text);
        } catch {
          // The page's stage line is a courtesy; the search goes on.
        }
      };
      let token: string | null;
      try {
        token = await env.token();
      } catch (e) {
        // A renewal that could not reach the service is not a signed-out account.
        const message = (e as { message?: unknown } | null)?.message;
        throw new CatalogueError(typeof message === 'string' && message ? message : UNREACHABLE);
      }
      if (!token) throw new CatalogueError(SIGN_IN_NEEDED, 'SIGN_IN');

      stage(STAGE_READING);
      const body = await readPcm(env, file);

      stage(STAGE_SEARCHING);
      let answer: AnswerLike;
      try {
        answer = await env.fetch(searchAddress(env.base(), ownTitle, ownArtist), {
          method: 'POST',
          headers: { authorization: `Bearer ${token}`, 'content-type': 'application/octet-stream' },
          body,
        });
      } catch {
        throw new CatalogueError(UNREACHABLE);
      }
      let parsed: unknown = {};
      try {
        parsed = JSON.parse(await answer.text());
      } catch {
        parsed = {};
      }
      const found = isObject(parsed) ? parsed : {};
      if (!answer.ok) {
        const message = typeof found.error === 'string' && found.error ? found.error : notFinished(answer.status);
        throw new CatalogueError(message, typeof found.code === 'string' ? found.code : undefined);
      }
      return found;
    },
  };
}
