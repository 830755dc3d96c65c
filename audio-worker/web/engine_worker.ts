// The engine worker: answers the page's jobs (compare, demo, fingerprint,
// clips) and, when it runs as a helper, the engine worker's structured
// requests (track, job). Everything it needs from the worker scope comes in
// through WorkerHost, so tests drive it with fake ports.
import { decodeBase64, encodeBase64 } from '../../shared-ts/base64';
import { CLIP_KEYS, type ClipBuffers, Engine, type Kept, type Run, type RunRequest, type Saved, type StageTime } from './engine_module';
import {
  addressFileName,
  type AudioSource,
  type ComparisonRequest,
  errorText,
  NO_COMPARISON_YET,
  parsePageMessage,
  PASSAGE_NOT_AVAILABLE,
  UNEXPECTED_MESSAGE,
  unreachableAddressText,
  unreadableFileText,
} from '../../shared-ts/protocol';
import { sha256Hex } from '../../shared-ts/digest';
import type { Outcome } from '../../shared-ts/values';
import { type Helper, type HelperPort, helperCount, HelperQueue, readyHelpers, type Settled, startHelpers } from './pool';

export interface WorkerHost {
  // To the page (or, in a helper, to the engine worker).
  post(message: unknown, transfer?: Transferable[]): void;
  fetch(url: string): Promise<Response>;
  // The worker script's own address: "cohort.bin" lies beside it.
  baseUrl: string;
  logicalProcessors(): number | undefined;
  createHelper(): HelperPort;
  warn(text: string): void;
  // Milliseconds, for the timing of the worker's own overhead.
  now?(): number;
}

// A track's file as loaded from its source.
interface LoadedFile {
  name: string;
  extension: string;
  bytes: Uint8Array;
}

// Where the comparison's time went, for the timing script.
export interface CompareTimings {
  sources_ms: number;
  moving_ms: number;
  // The steps, start to end: helpers ready (and both files hashed), both
  // tracks, the plan, the jobs, the finish (report and clips).
  ready_ms: number;
  tracks_ms: number;
  plan_ms: number;
  jobs_ms: number;
  finish_ms: number;
  total_ms: number;
  helpers: number;
  // The engine's own stages.
  stages: StageTime[];
}

const isBytes = (value: unknown): value is Uint8Array => value instanceof Uint8Array;
const asBytes = (value: unknown): Uint8Array | null =>
  value instanceof Uint8Array ? value : value instanceof ArrayBuffer ? new Uint8Array(value) : null;
const field = (value: unknown, name: string): unknown =>
  typeof value === 'object' && value !== null ? (value as Record<string, unknown>)[name] : undefined;

export class EngineWorker {
  private saved: Saved | null = null;
  private cohortTried = false;
  // Its last track A, measured once for a folder check's many comparisons.
  private kept: Kept | null = null;
  private parseMs = 0;
  lastTimings: CompareTimings | null = null;

  constructor(
    private readonly engine: Engine,
    private readonly host: WorkerHost,
  ) {}

  // The start-up message, once the module runs.
  announce(): void {
    this.host.post(JSON.stringify({ type: 'ready' }));
  }

  // One message from the page (text) or from the engine worker (objects).
  handle(data: unknown): void {
    if (typeof data === 'string') {
      this.handlePage(data);
    } else {
      this.handleStructured(data);
    }
  }

  private postText(text: string): void {
    this.host.post(text);
  }

  private fail(message: string): void {
    this.postText(errorText(message));
  }

  private handlePage(text: string): void {
    const t = this.now();
    const message = parsePageMessage(text);
    this.parseMs = this.now() - t;
    if (!message) {
      this.fail(UNEXPECTED_MESSAGE);
      return;
    }
    switch (message.type) {
      case 'compare':
        void this.compare(message.request);
        return;
      case 'demo':
        this.postText(`{"type":"demo","data":${this.demoRequest(message.preset)}}`);
        return;
      case 'fingerprint':
        this.fingerprints();
        return;
      case 'clips':
        this.clips(message.window);
        return;
    }
  }

  private demoRequest(preset: string): string {
    const [a, b] = this.engine.demoPair(preset);
    const source = (t: { name: string; wav: Uint8Array }) => ({
      type: 'FileUpload',
      data: { name: t.name, bytes_b64: encodeBase64(t.wav) },
    });
    const request = { track_a: source(a), track_b: source(b), separate_vocals: false, vocals_a: null, vocals_b: null };
    return JSON.stringify(request);
  }

  private fingerprints(): void {
    if (!this.saved) {
      this.fail(NO_COMPARISON_YET);
      return;
    }
    const fp = this.engine.savedFingerprints(this.saved);
    if (!fp.ok) this.fail(fp.error);
    else this.postText(`{"type":"fingerprint","data":${fp.value}}`);
  }

  private clips(index: number): void {
    if (!this.saved) {
      this.fail(NO_COMPARISON_YET);
      return;
    }
    const clips = index < 0 || index > 0xffffffff ? null : this.engine.savedClips(this.saved, index);
    if (!clips || !clips.ok) {
      this.fail(clips ? clips.error : PASSAGE_NOT_AVAILABLE);
      return;
    }
    this.postAudio(clips.value);
    this.postText(JSON.stringify({ type: 'clips', data: index }));
  }

  private postAudio(clips: ClipBuffers): void {
    this.host.post({ type: 'audio', ...clips }, CLIP_KEYS.map((k) => clips[k]));
  }

  // ---- the helper's side -------------------------------------------------

  private handleStructured(data: unknown): void {
    const type = field(data, 'type');
    if (type === 'track') {
      // A failure thrown here must stay an uncaught error, which the engine
      // worker sees as the helper failing, not an unhandled rejection.
      this.measureForEngine(data).catch((error: unknown) =>
        setTimeout(() => {
          throw error;
        }),
      );
    } else if (type === 'job') {
      const job = asBytes(field(data, 'job'));
      const a = asBytes(field(data, 'a'));
      const b = asBytes(field(data, 'b'));
      const result = job && a && b ? this.engine.runEncodedJob(job, a, b) : null;
      if (result) this.host.post({ type: 'result', result }, [result.buffer]);
      else this.host.post({ type: 'result', result: undefined });
    } else {
      this.fail(UNEXPECTED_MESSAGE);
    }
  }

  private async measureForEngine(data: unknown): Promise<void> {
    const bytes = asBytes(field(data, 'bytes'));
    const label = field(data, 'label');
    const ext = field(data, 'ext');
    if (!bytes || typeof label !== 'string') {
      this.fail(UNEXPECTED_MESSAGE);
      return;
    }
    const given = field(data, 'sha256');
    const sha256 = typeof given === 'string' && given !== '' ? given : await sha256Hex(bytes);
    const measured = this.engine.measure(bytes, typeof ext === 'string' ? ext : '', label, sha256);
    if (!measured.ok) {
      this.host.post({ type: 'error', message: measured.error });
      return;
    }
    const features = this.engine.encodeTrack(measured.value);
    const pcm = this.engine.trackSamples(measured.value);
    this.engine.freeTrack(measured.value);
    this.host.post({ type: 'track', features, pcm }, [features.buffer, pcm.buffer]);
  }

  // ---- the comparison ----------------------------------------------------

  private progress(json: string): void {
    this.postText(`{"type":"progress","data":${json}}`);
  }

  private now(): number {
    return this.host.now ? this.host.now() : 0;
  }

  private async loadCohortOnce(): Promise<void> {
    if (this.cohortTried) return;
    try {
      const response = await this.host.fetch(new URL('cohort.bin', this.host.baseUrl).href);
      if (!response.ok) return;
      const bytes = new Uint8Array(await response.arrayBuffer());
      // A damaged file is not fetched again; a failed fetch is.
      this.cohortTried = true;
      if (!this.engine.loadCohort(bytes)) this.host.warn('Quaverly: the chord-path reference set is damaged.');
    } catch {
      // Tried again at the next comparison.
    }
  }

  private async loadSource(source: AudioSource, label: string): Promise<Outcome<LoadedFile>> {
    if (source.type === 'FileUpload') {
      const bytes = decodeBase64(source.data.bytes_b64);
      if (!bytes) return { ok: false, error: unreadableFileText(label) };
      const name = source.data.name;
      return { ok: true, value: { name, extension: this.engine.extensionHint(name), bytes } };
    }
    const url = source.data.url;
    try {
      const response = await this.host.fetch(url);
      if (!response.ok) return { ok: false, error: unreachableAddressText(label) };
      const bytes = new Uint8Array(await response.arrayBuffer());
      const name = addressFileName(url);
      return { ok: true, value: { name, extension: this.engine.extensionHint(name), bytes } };
    } catch {
      return { ok: false, error: unreachableAddressText(label) };
    }
  }

  private decodeVocals(text: string | null): Uint8Array | null {
    if (text === null || text === undefined || text === '') return null;
    const bytes = decodeBase64(text);
    if (!bytes) this.host.warn('Quaverly: separated vocals could not be read; comparing without them.');
    return bytes;
  }

  private async compare(request: ComparisonRequest): Promise<void> {
    const started = this.now() - this.parseMs;
    // The message's parse counts with the sources: it is their base64 text.
    const timing = { sources_ms: this.parseMs, moving_ms: 0, ready_ms: 0, tracks_ms: 0, plan_ms: 0, jobs_ms: 0, finish_ms: 0 };
    let stages: StageTime[] = [];
    const pending = startHelpers(helperCount(this.host.logicalProcessors()), () => this.host.createHelper(), (text) => this.host.warn(text));
    let helpers: Helper[] = pending.map((p) => p.helper);
    let run: Run | null = null;
    this.engine.onProgress = (json) => this.progress(json);
    try {
      await this.loadCohortOnce();
      let t = this.now();
      const fileA = await this.loadSource(request.track_a, 'Track A');
      if (!fileA.ok) return this.fail(fileA.error);
      const fileB = await this.loadSource(request.track_b, 'Track B');
      if (!fileB.ok) return this.fail(fileB.error);
      const vocalsA = this.decodeVocals(request.vocals_a);
      const vocalsB = this.decodeVocals(request.vocals_b);
      timing.sources_ms += this.now() - t;
      t = this.now();
      // The browser hashes both files while the helpers start.
      const files = [fileA.value, fileB.value];
      const [ready, ...sha256] = await Promise.all([readyHelpers(pending), ...files.map((f) => sha256Hex(f.bytes))]);
      helpers = ready.length >= 2 ? ready : [];
      timing.ready_ms = this.now() - t;

      this.engine.onFile = (which) => files[which].bytes;
      run = this.engine.startRun([files[0].name, files[1].name], [sha256[0], sha256[1]], [vocalsA, vocalsB], helpers.length > 0, (this.kept ??= this.engine.newKept()));
      await this.drive(run, helpers, files, sha256, timing);
      stages = this.engine.runTimings(run);
      const stage = (name: string) => stages.find((s) => s.stage === name)?.ms ?? 0;
      timing.tracks_ms = stage('both tracks, start to end');
      timing.plan_ms = stage('plan');
      timing.jobs_ms = stage('all jobs and the clips, start to end');
      timing.finish_ms = stage('finish');
      const finished = this.engine.runOutcome(run);
      if (!finished.ok) return this.fail(finished.error);
      if (this.saved) this.engine.freeSaved(this.saved);
      this.saved = finished.value.saved;
      this.postAudio(finished.value.clips);
      this.postText(`{"type":"report","data":${finished.value.reportJson}}`);
    } finally {
      this.engine.onProgress = undefined;
      this.engine.onFile = undefined;
      if (run) this.engine.freeRun(run);
      pending.forEach((p) => p.helper.terminate());
      this.lastTimings = { ...timing, total_ms: this.now() - started, helpers: helpers.length, stages };
    }
  }

  // Moves the comparison's requests to the helpers and their answers back
  // to the engine until it is done.
  private async drive(run: Run, helpers: Helper[], files: LoadedFile[], sha256: string[], timing: { moving_ms: number }): Promise<void> {
    const queue = new HelperQueue(helpers);
    // Both tracks' records, as every job carries them.
    let records: [Uint8Array, Uint8Array] | null = null;
    const message = (request: RunRequest) => {
      if ('track' in request) {
        const file = files[request.track];
        // Copied, not moved: a helper that dies leaves the measurement to
        // this worker, which then needs the file.
        return { type: 'track', bytes: file.bytes, label: request.track === 0 ? 'A' : 'B', ext: file.extension || undefined, sha256: sha256[request.track] };
      }
      records ??= [this.engine.runRecord(run, true), this.engine.runRecord(run, false)];
      return { type: 'job', job: request.job, a: records[0], b: records[1] };
    };
    for (;;) {
      const state = this.engine.advance(run);
      if (state === 'done') return;
      const t = this.now();
      for (let request = this.engine.nextRequest(run); request; request = this.engine.nextRequest(run)) {
        // A job's own bytes are a copy made for this message: they move.
        queue.add(request.step, message(request), 'job' in request ? [request.job.buffer] : []);
      }
      queue.pump();
      timing.moving_ms += this.now() - t;
      if (state === 'again') continue;
      const settled = await queue.next();
      const t0 = this.now();
      if (!this.answer(run, settled) && settled.helper !== null) queue.retire(settled.helper);
      // The helper gets its next request before this worker goes on.
      queue.pump();
      timing.moving_ms += this.now() - t0;
    }
  }

  // Hands a helper's answer to the engine; false when it was none.
  private answer(run: Run, settled: Settled): boolean {
    if ('lost' in settled) {
      this.engine.runLost(run, settled.id);
      return true;
    }
    const answer = settled.answer;
    const type = field(answer, 'type');
    if (type === 'track') {
      const features = asBytes(field(answer, 'features'));
      const pcm = field(answer, 'pcm');
      if (features && pcm instanceof Float32Array) return this.engine.runTrack(run, settled.id, features, pcm);
    } else if (type === 'error' && typeof field(answer, 'message') === 'string') {
      this.engine.runTrackFailed(run, settled.id, field(answer, 'message') as string);
      return true;
    } else if (type === 'result') {
      const result = field(answer, 'result');
      if (isBytes(result)) return this.engine.runResult(run, settled.id, result);
    }
    this.engine.runLost(run, settled.id);
    return false;
  }
}
