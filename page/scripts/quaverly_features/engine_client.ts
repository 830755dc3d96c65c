// The page's gateway to the engine worker: starts it on the first job, runs
// one job at a time, routes answers back to their caller, keeps the overlap
// clips as blob addresses and shares one fingerprint request per comparison.
import { CLIP_KEYS } from '../../../audio-worker/web/engine_module';
import { type SeparationHost, StemSeparation } from './separation';
import { wavEnvelope } from './wav_envelope';

export const ALREADY_RUNNING = 'An analysis is already running.';
export const ENGINE_STOPPED = 'The analysis engine stopped unexpectedly. Reload the page and try again.';
export { CLIP_KEYS };
export const ENVELOPE_COLUMNS = 1200;

type JobKind = 'report' | 'demo' | 'fingerprint' | 'clips';
// The answer type that completes each kind of job.
const ANSWER_TYPE: Record<JobKind, string> = { report: 'report', demo: 'demo', fingerprint: 'fingerprint', clips: 'clips' };

export interface WorkerLike {
  postMessage(message: string): void;
  onmessage: ((event: { data: unknown }) => void) | null;
  onerror: ((event: { message?: string; preventDefault?: () => void }) => void) | null;
  terminate(): void;
}

export interface ClientHost extends SeparationHost {
  createWorker(address: string): WorkerLike;
  buildQuery: string;
  warn(text: string): void;
  createObjectURL(blob: Blob): string;
  revokeObjectURL(address: string): void;
  // Whether the page was built with the separation models; without them no
  // separation is attempted (nothing to download).
  vocalModels: boolean;
}

// What became of the last comparison's vocal separation: its vocals were
// used, it was asked for and failed, or it was not asked for (or cannot run).
export type VocalsOutcome = 'used' | 'failed' | 'off';

export type ProgressCallback = (progressJson: string) => void;

interface PendingJob {
  kind: JobKind;
  resolve: (json: string) => void;
  reject: (message: string) => void;
  onProgress?: ProgressCallback;
}

export interface ClipEnvelopes {
  a: Float32Array | null;
  b: Float32Array | null;
}

export class EngineClient {
  private engineReady: Promise<WorkerLike> | null = null;
  private worker: WorkerLike | null = null;
  private rejectStart: ((message: string) => void) | null = null;
  private pending: PendingJob | null = null;
  // Taken between a job's acceptance and its post, while the worker starts.
  private reserved = false;
  private fingerprintsOnce: Promise<string> | null = null;
  private clipUrls = new Map<string, string>(CLIP_KEYS.map((k) => [k, '']));
  clipEnvelopes: ClipEnvelopes | null = null;
  lastVocals: VocalsOutcome = 'off';

  private readonly stems: StemSeparation;

  constructor(private readonly host: ClientHost) {
    this.stems = new StemSeparation(host);
  }

  private engine(): Promise<WorkerLike> {
    if (this.engineReady) return this.engineReady;
    this.engineReady = new Promise<WorkerLike>((resolve, reject) => {
      let worker: WorkerLike;
      try {
        worker = this.host.createWorker(`./audio-worker_loader.js${this.host.buildQuery}`);
      } catch {
        this.engineReady = null;
        reject(ENGINE_STOPPED);
        return;
      }
      this.worker = worker;
      this.rejectStart = reject;
      worker.onmessage = (event) => this.onMessage(event.data, () => resolve(worker));
      worker.onerror = (event) => {
        event.preventDefault?.();
        this.crashed(worker, event.message);
      };
    });
    return this.engineReady;
  }

  private crashed(worker: WorkerLike, message: string | undefined): void {
    if (this.worker !== worker) return;
    this.host.warn(`Quaverly engine worker failed: ${message ?? 'unknown error'}`);
    const pending = this.pending;
    const rejectStart = this.rejectStart;
    this.pending = null;
    this.reserved = false;
    this.engineReady = null;
    this.worker = null;
    this.rejectStart = null;
    worker.terminate();
    rejectStart?.(ENGINE_STOPPED);
    pending?.reject(ENGINE_STOPPED);
  }

  private onMessage(data: unknown, ready: () => void): void {
    if (typeof data !== 'string') {
      if (typeof data === 'object' && data !== null && (data as { type?: unknown }).type === 'audio') {
        this.replaceClips(data as Record<string, unknown>);
      }
      return;
    }
    let message: { type?: unknown; data?: unknown; message?: unknown };
    try {
      message = JSON.parse(data);
    } catch {
      return;
    }
    if (message.type === 'ready') {
      this.rejectStart = null;
      ready();
      return;
    }
    const job = this.pending;
    if (!job) return;
    if (message.type === 'progress') {
      job.onProgress?.(JSON.stringify(message.data));
    } else if (message.type === 'error') {
      this.pending = null;
      job.reject(typeof message.message === 'string' ? message.message : String(message.message));
    } else if (message.type === ANSWER_TYPE[job.kind]) {
      this.pending = null;
      job.resolve(JSON.stringify(message.data));
    }
  }

  private replaceClips(audio: Record<string, unknown>): void {
    for (const key of CLIP_KEYS) {
      const previous = this.clipUrls.get(key);
      if (previous) this.host.revokeObjectURL(previous);
      const bytes = audio[key];
      this.clipUrls.set(
        key,
        bytes instanceof ArrayBuffer ? this.host.createObjectURL(new Blob([bytes], { type: 'audio/wav' })) : '',
      );
    }
    const envelope = (key: string) => {
      const bytes = audio[key];
      return bytes instanceof ArrayBuffer ? wavEnvelope(new Uint8Array(bytes), ENVELOPE_COLUMNS) : null;
    };
    this.clipEnvelopes = { a: envelope('a'), b: envelope('b') };
  }

  // Posts one job; refuses a second while one runs (or waits to be posted).
  private run(kind: JobKind, message: string, onProgress?: ProgressCallback): Promise<string> {
    if (this.pending || this.reserved) return Promise.reject(ALREADY_RUNNING);
    this.reserved = true;
    return new Promise<string>((resolve, reject) => {
      this.engine().then(
        (worker) => {
          this.reserved = false;
          this.pending = { kind, resolve, reject, onProgress };
          worker.postMessage(message);
        },
        (error: string) => {
          this.reserved = false;
          reject(error);
        },
      );
    });
  }

  get busy(): boolean {
    return this.pending !== null || this.reserved;
  }

  async analyse(requestJson: string, onProgress?: ProgressCallback): Promise<string> {
    if (this.busy) throw ALREADY_RUNNING;
    let request: Record<string, unknown>;
    try {
      request = JSON.parse(requestJson);
    } catch {
      throw 'Unexpected message.';
    }
    let message = `{"type":"compare","request":${requestJson}}`;
    const wantsVocals = request !== null && typeof request === 'object' && request.separate_vocals === true;
    this.lastVocals = wantsVocals && request.vocals_a ? 'used' : 'off';
    if (wantsVocals && !request.vocals_a && !this.host.vocalModels) {
      // A page without the models asks the engine for no separation at all.
      message = JSON.stringify({ type: 'compare', request: { ...request, separate_vocals: false, vocals_a: null, vocals_b: null } });
    } else if (wantsVocals && !request.vocals_a) {
      // Separation is part of the comparison job: nothing else runs meanwhile.
      this.reserved = true;
      try {
        const separated = await this.stems.separateRequest(request, onProgress);
        this.lastVocals = separated.vocals_a ? 'used' : 'failed';
        message = JSON.stringify({ type: 'compare', request: separated });
      } finally {
        this.reserved = false;
      }
    }
    this.fingerprintsOnce = null;
    return this.run('report', message, onProgress);
  }

  demoPair(preset?: string): Promise<string> {
    return this.run('demo', JSON.stringify({ type: 'demo', preset }));
  }

  fingerprints(): Promise<string> {
    if (!this.fingerprintsOnce) {
      const once = this.run('fingerprint', '{"type":"fingerprint"}');
      this.fingerprintsOnce = once;
      once.catch(() => {
        if (this.fingerprintsOnce === once) this.fingerprintsOnce = null;
      });
    }
    return this.fingerprintsOnce;
  }

  loadWindowClips(index: number): Promise<string> {
    return this.run('clips', JSON.stringify({ type: 'clips', window: index }));
  }

  async overlapAudioUrl(key: string): Promise<string> {
    return this.clipUrls.get(key) ?? '';
  }
}
