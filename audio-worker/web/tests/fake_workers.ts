// The engine module under Node and stand-ins for the worker scope: a host
// that records what the worker posts, and helper ports that run a second
// EngineWorker with structured cloning and transfer, as browsers do.
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { Engine, type EngineModuleExports } from '../engine_module';
import { EngineWorker, type WorkerHost } from '../engine_worker';
import type { HelperErrorEvent, HelperPort } from '../pool';

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
export const moduleDir = process.env.QUAVERLY_WASM_DIR ?? path.join(repoRoot, 'build/wasm/audio-worker');

// The shipped module, or (`quaverly_engine_test`) the one with the entry
// points only tests call.
export async function loadEngine(name = 'quaverly_engine'): Promise<Engine> {
  const { default: create } = await import(pathToFileURL(path.join(moduleDir, `${name}.mjs`)).href);
  const wasmBinary = await readFile(path.join(moduleDir, `${name}.wasm`));
  return new Engine((await create({ wasmBinary })) as EngineModuleExports);
}

export const cohortBytes = () => readFile(path.join(repoRoot, 'assets/cohort.bin'));

// What a helper does with one message: answer normally, die, or answer
// nonsense.
export type HelperBehaviour = (message: unknown, helper: number) => 'normal' | 'crash' | 'nonsense';

const later = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

export class FakeHelperPort implements HelperPort {
  onmessage: ((event: { data: unknown }) => void) | null = null;
  onerror: ((event: HelperErrorEvent) => void) | null = null;
  terminated = false;
  private readonly worker: EngineWorker;

  constructor(
    engine: Engine,
    readonly index: number,
    private readonly behaviour: HelperBehaviour,
  ) {
    this.worker = new EngineWorker(engine, {
      post: (message, transfer) => {
        const copy = structuredClone(message, { transfer: transfer ?? [] });
        void later().then(() => {
          if (!this.terminated) this.onmessage?.({ data: copy });
        });
      },
      fetch: () => Promise.reject(new Error('helpers fetch nothing')),
      baseUrl: 'http://helper.invalid/',
      logicalProcessors: () => 1,
      createHelper: () => {
        throw new Error('helpers make no helpers');
      },
      warn: () => undefined,
    });
    void later().then(() => this.worker.announce());
  }

  postMessage(message: unknown, transfer: Transferable[] = []): void {
    const copy = structuredClone(message, { transfer });
    void later().then(() => {
      if (this.terminated) return;
      const what = this.behaviour(copy, this.index);
      if (what === 'crash') {
        this.onerror?.({ type: 'error', message: 'helper exploded', preventDefault: () => undefined });
      } else if (what === 'nonsense') {
        const type = (copy as { type?: string }).type === 'job' ? 'result' : 'track';
        this.onmessage?.({ data: { type, result: new Uint8Array([250, 1, 2]), features: new Uint8Array([7]), pcm: new Float32Array(3) } });
      } else {
        this.worker.handle(copy);
      }
    });
  }

  terminate(): void {
    this.terminated = true;
  }
}

export interface Posted {
  text: unknown[];
  all: unknown[];
}

// A host for the engine worker under test, and what it posted.
export class FakeHost implements WorkerHost {
  readonly posted: unknown[] = [];
  readonly warnings: string[] = [];
  readonly helpers: FakeHelperPort[] = [];
  readonly fetched: string[] = [];
  baseUrl = 'http://quaverly.test/app/audio-worker_loader.js';
  processors: number | undefined = 1;
  behaviour: HelperBehaviour = () => 'normal';
  responses = new Map<string, () => Promise<Response>>();
  private waiters: (() => void)[] = [];

  constructor(private readonly engine: Engine) {}

  post(message: unknown): void {
    this.posted.push(message);
    this.waiters.splice(0).forEach((w) => w());
  }

  fetch(url: string): Promise<Response> {
    this.fetched.push(url);
    const answer = this.responses.get(url);
    return answer ? answer() : Promise.reject(new TypeError('Failed to fetch'));
  }

  logicalProcessors(): number | undefined {
    return this.processors;
  }

  createHelper(): HelperPort {
    const port = new FakeHelperPort(this.engine, this.helpers.length, (m, h) => this.behaviour(m, h));
    this.helpers.push(port);
    return port;
  }

  warn(text: string): void {
    this.warnings.push(text);
  }

  // The JSON messages posted so far, parsed.
  messages(): { type: string; [key: string]: unknown }[] {
    return this.posted.filter((m): m is string => typeof m === 'string').map((m) => JSON.parse(m));
  }

  // Waits until a posted text message of one of the types arrives; returns it.
  async next(...types: string[]): Promise<{ type: string; [key: string]: unknown }> {
    let seen = 0;
    for (;;) {
      const all = this.messages();
      for (; seen < all.length; seen++) if (types.includes(all[seen].type)) return all[seen];
      await new Promise<void>((resolve) => this.waiters.push(resolve));
    }
  }

  clear(): void {
    this.posted.length = 0;
  }
}
