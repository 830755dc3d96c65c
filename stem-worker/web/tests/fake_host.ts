// The stem module and ONNX Runtime (its Node build) under Node, and a host
// that records what the worker posts and answers fetches from a table.
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import * as ort from 'onnxruntime-web';
import { testModels } from '../../../tools/web/test_models.mjs';
import { ortRuntime } from '../model_runtime';
import { sha256Hex } from '../../../shared-ts/digest';
import { MODEL_PATHS, type ModelManifest } from '../models';
import { type StemModuleExports, Stems } from '../stem_module';
import type { StemHost } from '../stem_worker';

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const moduleDir = process.env.QUAVERLY_STEM_WASM_DIR ?? path.join(repoRoot, 'build/wasm/stem-worker');

ort.env.wasm.numThreads = 1;

export async function loadStems(): Promise<Stems> {
  const { default: create } = await import(pathToFileURL(path.join(moduleDir, 'quaverly_stems.mjs')).href);
  const wasmBinary = await readFile(path.join(moduleDir, 'quaverly_stems.wasm'));
  return new Stems((await create({ wasmBinary })) as StemModuleExports);
}

export const BASE = 'http://quaverly.test/app/stem-worker_loader.js?v=0123456789abcdef';
export const MODEL_URLS = MODEL_PATHS.map((p) => new URL(p, BASE).href);

export const models = testModels();

export async function manifestOf(vocals: Uint8Array, accompaniment: Uint8Array): Promise<ModelManifest> {
  return {
    files: [
      { path: MODEL_PATHS[0], sha256: await sha256Hex(vocals) },
      { path: MODEL_PATHS[1], sha256: await sha256Hex(accompaniment) },
    ],
    total_bytes: vocals.length + accompaniment.length,
  };
}

// A body streamed in chunks of `chunk` bytes; it breaks off with an error
// after `failAfter` bytes when that is given.
export function streamed(bytes: Uint8Array, chunk = 65_536, failAfter?: number): Response {
  let at = 0;
  const body = new ReadableStream<Uint8Array>({
    pull(controller) {
      if (failAfter !== undefined && at >= failAfter) {
        controller.error(new Error('connection reset'));
        return;
      }
      if (at >= bytes.length) {
        controller.close();
        return;
      }
      controller.enqueue(bytes.slice(at, at + chunk));
      at += chunk;
    },
  });
  return new Response(body);
}

export type Posted = { text?: Record<string, unknown>; object?: Record<string, unknown>; transfer?: Transferable[] };

export class FakeHost implements StemHost {
  posted: Posted[] = [];
  fetched: string[] = [];
  responses = new Map<string, () => Response | Promise<Response>>();
  baseUrl = BASE;
  runtime = ortRuntime(ort);
  sha256Hex = sha256Hex;
  private waiters: (() => void)[] = [];

  constructor(public manifest: ModelManifest) {
    this.responses.set(MODEL_URLS[0], () => streamed(models.vocals));
    this.responses.set(MODEL_URLS[1], () => streamed(models.accompaniment));
  }

  post(message: unknown, transfer?: Transferable[]): void {
    if (typeof message === 'string') this.posted.push({ text: JSON.parse(message) });
    else this.posted.push({ object: message as Record<string, unknown>, transfer });
    this.waiters.splice(0).forEach((w) => w());
  }

  async fetch(url: string): Promise<Response> {
    this.fetched.push(url);
    const answer = this.responses.get(url);
    if (!answer) throw new TypeError('Failed to fetch');
    return answer();
  }

  // The progress texts posted so far, as [pct, message].
  progress(): [number | null, string][] {
    return this.posted.filter((p) => p.text?.type === 'progress').map((p) => [p.text!.pct as number | null, p.text!.message as string]);
  }

  // The job's last message: the vocals object or an error's text.
  async end(): Promise<Posted> {
    for (;;) {
      const last = this.posted.find((p) => p.object?.type === 'vocals' || p.text?.type === 'error');
      if (last) return last;
      await new Promise<void>((resolve) => this.waiters.push(resolve));
    }
  }

  clear(): void {
    this.posted = [];
    this.fetched = [];
  }
}

// A 16-bit PCM WAV of interleaved samples.
export function wav(interleaved: Float32Array, rate: number, channels: number): Uint8Array<ArrayBuffer> {
  const bytes = new Uint8Array(44 + interleaved.length * 2);
  const view = new DataView(bytes.buffer);
  const text = (at: number, s: string) => [...s].forEach((c, i) => (bytes[at + i] = c.charCodeAt(0)));
  text(0, 'RIFF');
  view.setUint32(4, 36 + interleaved.length * 2, true);
  text(8, 'WAVEfmt ');
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true);
  view.setUint16(22, channels, true);
  view.setUint32(24, rate, true);
  view.setUint32(28, rate * channels * 2, true);
  view.setUint16(32, channels * 2, true);
  view.setUint16(34, 16, true);
  text(36, 'data');
  view.setUint32(40, interleaved.length * 2, true);
  interleaved.forEach((s, i) => view.setInt16(44 + i * 2, Math.round(Math.max(-1, Math.min(1, s)) * 32767), true));
  return bytes;
}

// Two tones, `secs` long at 22,050 Hz.
export function tones(secs: number): Float32Array {
  const n = Math.round(secs * 22050);
  const x = new Float32Array(n);
  for (let i = 0; i < n; i++) x[i] = 0.4 * Math.sin((2 * Math.PI * 220 * i) / 22050) + 0.3 * Math.sin((2 * Math.PI * 1250 * i) / 22050);
  return x;
}
