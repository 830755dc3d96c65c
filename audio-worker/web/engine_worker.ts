// The engine worker: answers the page's jobs (compare, demo, fingerprint,
// clips) and, when it runs as a helper, the engine worker's structured
// requests (track, job). Everything it needs from the worker scope comes in
// through WorkerHost, so tests drive it with fake ports.
import { decodeBase64, encodeBase64 } from './base64';
import { CLIP_KEYS, type ClipBuffers, type Comparison, Engine, ProgressKind, type Saved, type Track } from './engine_module';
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
} from './protocol';
import { sha256Hex } from './digest';
import { type Helper, type HelperPort, helperCount, readyHelpers, spreadJobs, startHelpers } from './pool';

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
  // Its SHA-256, once asked for (see digestOf).
  digest?: Promise<string>;
}

// The file's digest, started at most once.
function digestOf(file: LoadedFile): Promise<string> {
  file.digest ??= sha256Hex(file.bytes);
  return file.digest;
}

type Loaded<T> = { ok: true; value: T } | { ok: false; error: string };

// Where the comparison's time went, for the timing script.
export interface CompareTimings {
  sources_ms: number;
  moving_ms: number;
  // The steps, start to end: helpers ready, both tracks, the plan, the
  // jobs, the finish (report and clips).
  ready_ms: number;
  tracks_ms: number;
  plan_ms: number;
  jobs_ms: number;
  finish_ms: number;
  total_ms: number;
  helpers: number;
}

const isBytes = (value: unknown): value is Uint8Array => value instanceof Uint8Array;
const asBytes = (value: unknown): Uint8Array | null =>
  value instanceof Uint8Array ? value : value instanceof ArrayBuffer ? new Uint8Array(value) : null;
const field = (value: unknown, name: string): unknown =>
  typeof value === 'object' && value !== null ? (value as Record<string, unknown>)[name] : undefined;

export class EngineWorker {
  private saved: Saved | null = null;
  private cohortTried = false;
  // The last track A measured, by its file's digest and extension: a folder
  // check compares one reference with file after file, and measures it once.
  private keptA: { key: string; features: Uint8Array; pcm: Float32Array } | null = null;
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
    const sha256 = await sha256Hex(bytes);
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

  private async loadSource(source: AudioSource, label: string): Promise<Loaded<LoadedFile>> {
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

  private async measureHere(file: LoadedFile, label: string): Promise<Loaded<Track>> {
    return this.engine.measure(file.bytes, file.extension, label, await digestOf(file));
  }

  // A helper's answer to "track": the record it sent, its error, or (when it
  // died or answered nonsense) the track measured here.
  private async trackFromHelper(answer: Loaded<unknown>, file: LoadedFile, label: string): Promise<Loaded<Track>> {
    if (answer.ok) {
      const type = field(answer.value, 'type');
      if (type === 'track') {
        const features = asBytes(field(answer.value, 'features'));
        const pcm = field(answer.value, 'pcm');
        if (features && pcm instanceof Float32Array) {
          const track = this.engine.receiveTrack(features, pcm);
          if (track) return { ok: true, value: track };
        }
      } else if (type === 'error' && typeof field(answer.value, 'message') === 'string') {
        return { ok: false, error: field(answer.value, 'message') as string };
      }
    }
    return this.measureHere(file, label);
  }

  private async measureTracks(
    helpers: Helper[],
    fileA: LoadedFile,
    fileB: LoadedFile,
    timing: { moving_ms: number },
  ): Promise<Loaded<[Track, Track]>> {
    const keyA = `${await digestOf(fileA)}.${fileA.extension}`;
    const kept = this.keptA?.key === keyA ? this.engine.receiveTrack(this.keptA.features, this.keptA.pcm) : null;
    if (kept) {
      this.progress(this.engine.progressRecord(ProgressKind.MeasuringB));
      const b = await this.measureHere(fileB, 'B');
      if (!b.ok) {
        this.engine.freeTrack(kept);
        return b;
      }
      return { ok: true, value: [kept, b.value] };
    }
    const measured = await this.measureBoth(helpers, fileA, fileB, timing);
    if (measured.ok) {
      const a = measured.value[0];
      this.keptA = { key: keyA, features: this.engine.encodeTrack(a), pcm: this.engine.trackSamples(a) };
    }
    return measured;
  }

  private async measureBoth(
    helpers: Helper[],
    fileA: LoadedFile,
    fileB: LoadedFile,
    timing: { moving_ms: number },
  ): Promise<Loaded<[Track, Track]>> {
    if (helpers.length < 2) {
      void digestOf(fileB);  // hashed beside A's measurement
      this.progress(this.engine.progressRecord(ProgressKind.MeasuringA));
      const a = await this.measureHere(fileA, 'A');
      if (!a.ok) return a;
      this.progress(this.engine.progressRecord(ProgressKind.MeasuringB));
      const b = await this.measureHere(fileB, 'B');
      if (!b.ok) {
        this.engine.freeTrack(a.value);
        return b;
      }
      return { ok: true, value: [a.value, b.value] };
    }
    this.progress(this.engine.progressRecord(ProgressKind.MeasuringBoth));
    const settle = (p: Promise<unknown>): Promise<Loaded<unknown>> =>
      p.then(
        (value) => ({ ok: true as const, value }),
        () => ({ ok: false as const, error: '' }),
      );
    // The files are copied, not moved: a helper that dies leaves the
    // measurement to this worker, which then needs them.
    let t = this.now();
    const answerA = settle(helpers[0].request({ type: 'track', bytes: fileA.bytes, label: 'A', ext: fileA.extension || undefined }));
    const answerB = settle(helpers[1].request({ type: 'track', bytes: fileB.bytes, label: 'B', ext: fileB.extension || undefined }));
    timing.moving_ms += this.now() - t;
    const gotA = await answerA;
    t = this.now();
    const a = await this.trackFromHelper(gotA, fileA, 'A');
    timing.moving_ms += this.now() - t;
    if (!a.ok) return a;
    this.progress(this.engine.progressRecord(ProgressKind.AMeasured));
    const gotB = await answerB;
    t = this.now();
    const b = await this.trackFromHelper(gotB, fileB, 'B');
    timing.moving_ms += this.now() - t;
    if (!b.ok) {
      this.engine.freeTrack(a.value);
      return b;
    }
    return { ok: true, value: [a.value, b.value] };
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
    // Adds the time since the last mark to one step.
    let mark = this.now();
    const step = (name: 'ready_ms' | 'tracks_ms' | 'plan_ms' | 'jobs_ms' | 'finish_ms') => {
      const now = this.now();
      timing[name] += now - mark;
      mark = now;
    };
    const pending = startHelpers(helperCount(this.host.logicalProcessors()), () => this.host.createHelper(), (text) => this.host.warn(text));
    let helpers: Helper[] = pending.map((p) => p.helper);
    const tracks: Track[] = [];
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
      mark = this.now();
      helpers = await readyHelpers(pending);
      step('ready_ms');

      const measured = await this.measureTracks(helpers, fileA.value, fileB.value, timing);
      if (!measured.ok) return this.fail(measured.error);
      const [a, b] = measured.value;
      tracks.push(a, b);
      step('tracks_ms');

      const comparison = this.engine.plan(fileA.value.name, a, fileB.value.name, b);
      step('plan_ms');
      try {
        await this.runJobs(comparison, helpers, a, b, timing);
        step('jobs_ms');
        const finished = this.engine.finish(comparison, a, b, vocalsA, vocalsB);
        step('finish_ms');
        if (!finished.ok) return this.fail(finished.error);
        if (this.saved) this.engine.freeSaved(this.saved);
        this.saved = finished.value.saved;
        this.postAudio(finished.value.clips);
        this.postText(`{"type":"report","data":${finished.value.reportJson}}`);
      } finally {
        this.engine.freeComparison(comparison);
      }
    } finally {
      this.engine.onProgress = undefined;
      tracks.forEach((track) => this.engine.freeTrack(track));
      pending.forEach((p) => p.helper.terminate());
      this.lastTimings = { ...timing, total_ms: this.now() - started, helpers: helpers.length };
    }
  }

  private async runJobs(
    comparison: Comparison,
    helpers: Helper[],
    a: Track,
    b: Track,
    timing: { moving_ms: number },
  ): Promise<void> {
    const jobs = this.engine.jobCount(comparison);
    const jobProgress = (done: number) => this.progress(this.engine.progressRecord(ProgressKind.JobFinished, done, jobs));
    // Each finished part is announced only when helpers share them.
    if (helpers.length === 0) {
      for (let i = 0; i < jobs; i++) this.engine.runJob(comparison, i, a, b);
      return;
    }
    let t = this.now();
    const encodedA = this.engine.encodeTrack(a);
    const encodedB = this.engine.encodeTrack(b);
    timing.moving_ms += this.now() - t;
    // While the helpers run the other jobs this worker waits: it makes the
    // clips there, once the passage jobs are in, after posting the next job.
    let clipsTimer: ReturnType<typeof setTimeout> | null = null;
    const makeClips = () => {
      clipsTimer = null;
      this.engine.clipsEarly(comparison, a, b);
    };
    const missing = await spreadJobs(
      helpers.length,
      jobs,
      (h, job) => {
        const t0 = this.now();
        const sent = helpers[h].request({ type: 'job', job: this.engine.encodedJob(comparison, job), a: encodedA, b: encodedB });
        timing.moving_ms += this.now() - t0;
        return sent;
      },
      (job, answer) => {
        const result = field(answer, 'result');
        if (!isBytes(result)) return false;
        const t0 = this.now();
        const ok = this.engine.setResult(comparison, job, result);
        timing.moving_ms += this.now() - t0;
        if (ok && clipsTimer === null) clipsTimer = setTimeout(makeClips, 0);
        return ok;
      },
      jobProgress,
    );
    // Never after the comparison is gone: the finish makes them otherwise.
    if (clipsTimer !== null) clearTimeout(clipsTimer);
    for (const job of missing) {
      if (!this.engine.hasResult(comparison, job)) this.engine.runJob(comparison, job, a, b);
    }
  }
}
