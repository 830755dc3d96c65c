// Vocal separation before a comparison: each track's vocals from a stem
// worker, side by side on devices with the processors and memory for two
// copies of the models, else one after the other. Reported as the first
// 40 % of the bar; any failure is logged and the comparison runs without
// vocals.
import { encodeBase64 } from '../../../shared-ts/base64';

export const STEM_START_FAILED = 'Vocal separation could not start.';
// A stem worker's uncaught error after it started.
export const STEM_STOPPED = 'Vocal separation stopped unexpectedly.';

export interface StemWorkerLike {
  postMessage(message: string): void;
  onmessage: ((event: { data: unknown }) => void) | null;
  onerror: ((event: { message?: string; preventDefault?: () => void }) => void) | null;
  terminate(): void;
}

export interface SeparationHost {
  createWorker(address: string): StemWorkerLike;
  buildQuery: string;
  warn(text: string): void;
  // What the device reports; undefined when it does not say.
  logicalProcessors?(): number | undefined;
  deviceMemoryGb?(): number | undefined;
}

type StemProgress = (pct: number | null, message: string) => void;

// Two copies of the models need at least 4 processors and 4 GB; a device
// that does not say counts as 2 processors and 4 GB.
export function sideBySide(processors: number | undefined, memoryGb: number | undefined): boolean {
  return (processors ?? 2) >= 4 && (memoryGb ?? 4) >= 4;
}

interface Slot {
  ready: Promise<StemWorkerLike>;
  worker: StemWorkerLike;
  // The running request's failure, for a crash.
  fail: ((message: string) => void) | null;
}

export class StemSeparation {
  private slots: [Slot | null, Slot | null] = [null, null];

  constructor(private readonly host: SeparationHost) {}

  private start(index: 0 | 1): Promise<StemWorkerLike> {
    const existing = this.slots[index];
    if (existing) return existing.ready;
    let worker: StemWorkerLike;
    try {
      worker = this.host.createWorker(`./stem-worker_loader.js${this.host.buildQuery}`);
    } catch {
      return Promise.reject(STEM_START_FAILED);
    }
    const slot: Slot = { worker, fail: null, ready: Promise.resolve(worker) };
    slot.ready = new Promise<StemWorkerLike>((resolve, reject) => {
      let started = false;
      slot.fail = (message) => reject(message);
      worker.onmessage = (event) => {
        if (typeof event.data !== 'string') return;
        try {
          if (JSON.parse(event.data).type !== 'ready') return;
        } catch {
          return;
        }
        started = true;
        slot.fail = null;
        resolve(worker);
      };
      worker.onerror = (event) => {
        event.preventDefault?.();
        if (this.slots[index] === slot) this.slots[index] = null;
        worker.terminate();
        this.host.warn(`Quaverly stem worker failed: ${event.message ?? 'unknown error'}`);
        slot.fail?.(started ? STEM_STOPPED : STEM_START_FAILED);
        slot.fail = null;
      };
    });
    this.slots[index] = slot;
    return slot.ready;
  }

  // One track's vocal WAV from the worker in `index`; rejects with the
  // worker's message.
  async separateVocals(source: unknown, onProgress: StemProgress, index: 0 | 1): Promise<Uint8Array> {
    const worker = await this.start(index);
    const slot = this.slots[index];
    return new Promise<Uint8Array>((resolve, reject) => {
      const finish = () => {
        worker.onmessage = null;
        if (slot) slot.fail = null;
      };
      if (slot) {
        slot.fail = (message) => {
          finish();
          reject(message);
        };
      }
      worker.onmessage = (event) => {
        const data = event.data;
        if (typeof data !== 'string') {
          const object = data as { type?: unknown; wav?: unknown } | null;
          if (object?.type === 'vocals' && object.wav instanceof Uint8Array) {
            finish();
            resolve(object.wav);
          }
          return;
        }
        let message: { type?: unknown; pct?: unknown; message?: unknown };
        try {
          message = JSON.parse(data);
        } catch {
          return;
        }
        if (message.type === 'progress') {
          onProgress(typeof message.pct === 'number' ? message.pct : null, String(message.message ?? ''));
        } else if (message.type === 'error') {
          finish();
          reject(String(message.message));
        }
      };
      worker.postMessage(JSON.stringify({ type: 'separate', source }));
    });
  }

  // The request with both tracks' vocals as base64 WAV, or, when anything
  // fails, without separation. Progress records are JSON text.
  async separateRequest(request: Record<string, unknown>, onProgress?: (json: string) => void): Promise<Record<string, unknown>> {
    const processors = this.host.logicalProcessors ? this.host.logicalProcessors() : globalThis.navigator?.hardwareConcurrency;
    const memory = this.host.deviceMemoryGb
      ? this.host.deviceMemoryGb()
      : (globalThis.navigator as { deviceMemory?: number } | undefined)?.deviceMemory;
    const together = sideBySide(processors, memory);
    const last = { A: 0, B: 0 };
    let running: 'A' | 'B' = 'A';
    const report = (label: 'A' | 'B') => (pct: number | null, message: string) => {
      last[label] = pct ?? last[label];
      const overall = together ? (last.A + last.B) / 2 : running === 'A' ? last.A / 2 : 50 + last.B / 2;
      onProgress?.(
        JSON.stringify({
          stage: { DecodingPcm: { track_label: label, progress_pct: pct } },
          message: `${message} (track ${label})`,
          pct: 0.4 * overall,
        }),
      );
    };
    try {
      let wavs: [Uint8Array, Uint8Array];
      if (together) {
        wavs = await Promise.all([
          this.separateVocals(request.track_a, report('A'), 0),
          this.separateVocals(request.track_b, report('B'), 1),
        ]);
      } else {
        const a = await this.separateVocals(request.track_a, report('A'), 0);
        running = 'B';
        wavs = [a, await this.separateVocals(request.track_b, report('B'), 0)];
      }
      return { ...request, vocals_a: encodeBase64(wavs[0]), vocals_b: encodeBase64(wavs[1]) };
    } catch (error) {
      this.host.warn(`Quaverly: vocal separation failed (${String(error)}); comparing the full mixes.`);
      return { ...request, separate_vocals: false, vocals_a: null, vocals_b: null };
    }
  }
}
