// Typed calls into the engine's WebAssembly module. Big data crosses as
// bytes: a file is copied once into a buffer the engine then owns, and
// results are copied out of module memory before their handles are freed.
// Memory views are taken afresh after every call, as memory may grow.

type Ptr = number;

export interface EngineModuleExports {
  HEAPU8: Uint8Array;
  UTF8ToString(ptr: Ptr): string;
  stringToUTF8(text: string, ptr: Ptr, size: number): void;
  lengthBytesUTF8(text: string): number;
  onProgress?: (json: string) => void;
  _malloc(size: number): Ptr;
  _free(ptr: Ptr): void;
  _quaverly_extension_hint(name: Ptr): Ptr;
  _quaverly_bytes_new(size: number): Ptr;
  _quaverly_bytes_data(bytes: Ptr): Ptr;
  _quaverly_bytes_size(bytes: Ptr): number;
  _quaverly_bytes_free(bytes: Ptr): void;
  _quaverly_track_measure(file: Ptr, extension: Ptr, label: Ptr, sha256: Ptr): Ptr;
  _quaverly_track_decode(encoded: Ptr): Ptr;
  _quaverly_track_error(track: Ptr): Ptr;
  _quaverly_track_encode(track: Ptr): Ptr;
  _quaverly_track_samples_resize(track: Ptr, count: number): Ptr;
  _quaverly_track_samples(track: Ptr): Ptr;
  _quaverly_track_sample_count(track: Ptr): number;
  _quaverly_track_free(track: Ptr): void;
  _quaverly_job_run(job: Ptr, a: Ptr, b: Ptr): Ptr;
  _quaverly_comparison_plan(nameA: Ptr, a: Ptr, nameB: Ptr, b: Ptr): Ptr;
  _quaverly_comparison_job_count(c: Ptr): number;
  _quaverly_comparison_job(c: Ptr, i: number): Ptr;
  _quaverly_comparison_has_result(c: Ptr, i: number): number;
  _quaverly_comparison_run_job(c: Ptr, i: number, a: Ptr, b: Ptr): void;
  _quaverly_comparison_set_result(c: Ptr, i: number, result: Ptr): number;
  _quaverly_comparison_clips_early(c: Ptr, a: Ptr, b: Ptr): number;
  _quaverly_comparison_free(c: Ptr): void;
  _quaverly_comparison_finish(c: Ptr, a: Ptr, b: Ptr, vocalsA: Ptr, vocalsB: Ptr): Ptr;
  _quaverly_outcome_error(o: Ptr): Ptr;
  _quaverly_outcome_report(o: Ptr): Ptr;
  _quaverly_outcome_clip(o: Ptr, i: number): Ptr;
  _quaverly_outcome_clip_size(o: Ptr, i: number): number;
  _quaverly_outcome_take_saved(o: Ptr): Ptr;
  _quaverly_outcome_free(o: Ptr): void;
  _quaverly_saved_clips(s: Ptr, index: number): Ptr;
  _quaverly_clip_files_error(c: Ptr): Ptr;
  _quaverly_clip_files_wav(c: Ptr, i: number): Ptr;
  _quaverly_clip_files_wav_size(c: Ptr, i: number): number;
  _quaverly_clip_files_free(c: Ptr): void;
  _quaverly_saved_fingerprints(s: Ptr): Ptr;
  _quaverly_saved_free(s: Ptr): void;
  _quaverly_text_error(t: Ptr): Ptr;
  _quaverly_text_json(t: Ptr): Ptr;
  _quaverly_text_free(t: Ptr): void;
  _quaverly_cohort_load(file: Ptr): number;
  _quaverly_cohort_loaded(): number;
  _quaverly_progress_record(kind: number, done: number, all: number): Ptr;
  _quaverly_demo_pair(preset: Ptr): Ptr;
  _quaverly_demo_name(pair: Ptr, which: number): Ptr;
  _quaverly_demo_wav(pair: Ptr, which: number): Ptr;
  _quaverly_demo_wav_size(pair: Ptr, which: number): number;
  _quaverly_demo_free(pair: Ptr): void;
  _quaverly_batch_csv_header(reference: Ptr): Ptr;
  _quaverly_batch_csv_line(file: Ptr, report: Ptr, error: Ptr): Ptr;
}

// The overlap clips in their fixed order.
export const CLIP_KEYS = ['a', 'b', 'b_transposed', 'a_mid', 'b_mid'] as const;
export type ClipKey = (typeof CLIP_KEYS)[number];
export type ClipBuffers = Record<ClipKey, ArrayBuffer>;

export type Outcome<T> = { ok: true; value: T } | { ok: false; error: string };

// Progress records the worker posts for the steps it runs itself.
export enum ProgressKind {
  MeasuringA = 0,
  MeasuringB = 1,
  MeasuringBoth = 2,
  AMeasured = 3,
  JobFinished = 4,
}

// A measured (or received) track inside module memory.
export class Track {
  constructor(readonly handle: Ptr) {}
}

// The comparison between its plan and its finish.
export class Comparison {
  constructor(readonly handle: Ptr) {}
}

// The last comparison's samples, windows and tempos.
export class Saved {
  constructor(readonly handle: Ptr) {}
}

export interface Finished {
  reportJson: string;
  clips: ClipBuffers;
  saved: Saved;
}

export interface DemoTrackFile {
  name: string;
  wav: Uint8Array;
}

export class Engine {
  constructor(readonly m: EngineModuleExports) {}

  set onProgress(sink: ((json: string) => void) | undefined) {
    this.m.onProgress = sink;
  }

  private withString<T>(text: string, fn: (ptr: Ptr) => T): T {
    return this.withStrings([text], fn);
  }

  // Absent texts pass as null pointers.
  private withStrings<T>(texts: (string | null)[], fn: (...ptrs: Ptr[]) => T): T {
    const ptrs = texts.map((text) => {
      if (text === null) return 0;
      const size = this.m.lengthBytesUTF8(text) + 1;
      const ptr = this.m._malloc(size);
      this.m.stringToUTF8(text, ptr, size);
      return ptr;
    });
    try {
      return fn(...ptrs);
    } finally {
      for (const ptr of ptrs) if (ptr !== 0) this.m._free(ptr);
    }
  }

  // A text handle's JSON, or its error; the handle is freed.
  private textOutcome(t: Ptr): Outcome<string> {
    try {
      const error = this.text(this.m._quaverly_text_error(t));
      if (error !== '') return { ok: false, error };
      return { ok: true, value: this.text(this.m._quaverly_text_json(t)) };
    } finally {
      this.m._quaverly_text_free(t);
    }
  }

  private text(ptr: Ptr): string {
    return this.m.UTF8ToString(ptr);
  }

  private copyOut(ptr: Ptr, size: number): Uint8Array {
    return this.m.HEAPU8.slice(ptr, ptr + size);
  }

  // A buffer in module memory holding a copy of `data`.
  bytesIn(data: Uint8Array): Ptr {
    const handle = this.m._quaverly_bytes_new(data.byteLength);
    this.m.HEAPU8.set(data, this.m._quaverly_bytes_data(handle));
    return handle;
  }

  // A copy of a buffer's bytes; the buffer is freed.
  bytesOut(handle: Ptr): Uint8Array {
    try {
      return this.copyOut(this.m._quaverly_bytes_data(handle), this.m._quaverly_bytes_size(handle));
    } finally {
      this.m._quaverly_bytes_free(handle);
    }
  }

  extensionHint(name: string): string {
    return this.withString(name, (ptr) => this.text(this.m._quaverly_extension_hint(ptr)));
  }

  // Decodes and measures a file (Track ok, or the measurement's message).
  // `sha256` is the file's digest in lower-case hex when the caller has it;
  // empty, the engine hashes the file.
  measure(file: Uint8Array, extension: string, label: string, sha256 = ''): Outcome<Track> {
    const bytes = this.bytesIn(file);
    const handle = this.withString(extension, (ext) =>
      this.withString(label, (lab) => this.withString(sha256, (sha) => this.m._quaverly_track_measure(bytes, ext, lab, sha))),
    );
    return this.trackOutcome(handle);
  }

  private trackOutcome(handle: Ptr): Outcome<Track> {
    const error = this.text(this.m._quaverly_track_error(handle));
    if (error !== '') {
      this.m._quaverly_track_free(handle);
      return { ok: false, error };
    }
    return { ok: true, value: new Track(handle) };
  }

  // A helper's record and samples; null when the record does not decode.
  receiveTrack(features: Uint8Array, pcm: Float32Array): Track | null {
    const bytes = this.bytesIn(features);
    const handle = this.m._quaverly_track_decode(bytes);
    this.m._quaverly_bytes_free(bytes);
    const outcome = this.trackOutcome(handle);
    if (!outcome.ok) return null;
    const ptr = this.m._quaverly_track_samples_resize(handle, pcm.length);
    new Float32Array(this.m.HEAPU8.buffer, ptr, pcm.length).set(pcm);
    return outcome.value;
  }

  encodeTrack(track: Track): Uint8Array {
    return this.bytesOut(this.m._quaverly_track_encode(track.handle));
  }

  trackSamples(track: Track): Float32Array {
    const ptr = this.m._quaverly_track_samples(track.handle);
    const count = this.m._quaverly_track_sample_count(track.handle);
    return new Float32Array(this.m.HEAPU8.buffer, ptr, count).slice();
  }

  freeTrack(track: Track): void {
    this.m._quaverly_track_free(track.handle);
  }

  // One encoded job on two encoded records; null when any does not decode.
  runEncodedJob(job: Uint8Array, a: Uint8Array, b: Uint8Array): Uint8Array | null {
    const handles = [this.bytesIn(job), this.bytesIn(a), this.bytesIn(b)];
    try {
      const result = this.m._quaverly_job_run(handles[0], handles[1], handles[2]);
      return result === 0 ? null : this.bytesOut(result);
    } finally {
      handles.forEach((h) => this.m._quaverly_bytes_free(h));
    }
  }

  plan(nameA: string, a: Track, nameB: string, b: Track): Comparison {
    return new Comparison(
      this.withString(nameA, (na) =>
        this.withString(nameB, (nb) => this.m._quaverly_comparison_plan(na, a.handle, nb, b.handle)),
      ),
    );
  }

  jobCount(c: Comparison): number {
    return this.m._quaverly_comparison_job_count(c.handle);
  }

  encodedJob(c: Comparison, i: number): Uint8Array {
    return this.bytesOut(this.m._quaverly_comparison_job(c.handle, i));
  }

  hasResult(c: Comparison, i: number): boolean {
    return this.m._quaverly_comparison_has_result(c.handle, i) === 1;
  }

  runJob(c: Comparison, i: number, a: Track, b: Track): void {
    this.m._quaverly_comparison_run_job(c.handle, i, a.handle, b.handle);
  }

  // False when the result does not decode.
  setResult(c: Comparison, i: number, result: Uint8Array): boolean {
    const bytes = this.bytesIn(result);
    try {
      return this.m._quaverly_comparison_set_result(c.handle, i, bytes) === 1;
    } finally {
      this.m._quaverly_bytes_free(bytes);
    }
  }

  // Makes the clips once the passage jobs are done; true when made now.
  clipsEarly(c: Comparison, a: Track, b: Track): boolean {
    return this.m._quaverly_comparison_clips_early(c.handle, a.handle, b.handle) === 1;
  }

  freeComparison(c: Comparison): void {
    this.m._quaverly_comparison_free(c.handle);
  }

  // The report and clips; the tracks' samples move into the saved state.
  finish(c: Comparison, a: Track, b: Track, vocalsA: Uint8Array | null, vocalsB: Uint8Array | null): Outcome<Finished> {
    const va = vocalsA ? this.bytesIn(vocalsA) : 0;
    const vb = vocalsB ? this.bytesIn(vocalsB) : 0;
    const o = this.m._quaverly_comparison_finish(c.handle, a.handle, b.handle, va, vb);
    if (va) this.m._quaverly_bytes_free(va);
    if (vb) this.m._quaverly_bytes_free(vb);
    try {
      const error = this.text(this.m._quaverly_outcome_error(o));
      if (error !== '') return { ok: false, error };
      const clips = this.clipBuffers(
        (i) => this.m._quaverly_outcome_clip(o, i),
        (i) => this.m._quaverly_outcome_clip_size(o, i),
      );
      return {
        ok: true,
        value: {
          reportJson: this.text(this.m._quaverly_outcome_report(o)),
          clips,
          saved: new Saved(this.m._quaverly_outcome_take_saved(o)),
        },
      };
    } finally {
      this.m._quaverly_outcome_free(o);
    }
  }

  private clipBuffers(data: (i: number) => Ptr, size: (i: number) => number): ClipBuffers {
    const out = {} as ClipBuffers;
    CLIP_KEYS.forEach((key, i) => {
      out[key] = this.copyOut(data(i), size(i)).buffer as ArrayBuffer;
    });
    return out;
  }

  savedClips(saved: Saved, index: number): Outcome<ClipBuffers> {
    const c = this.m._quaverly_saved_clips(saved.handle, index);
    try {
      const error = this.text(this.m._quaverly_clip_files_error(c));
      if (error !== '') return { ok: false, error };
      return {
        ok: true,
        value: this.clipBuffers(
          (i) => this.m._quaverly_clip_files_wav(c, i),
          (i) => this.m._quaverly_clip_files_wav_size(c, i),
        ),
      };
    } finally {
      this.m._quaverly_clip_files_free(c);
    }
  }

  // {"a":...,"b":...} as JSON text, or the fingerprinter's message.
  savedFingerprints(saved: Saved): Outcome<string> {
    return this.textOutcome(this.m._quaverly_saved_fingerprints(saved.handle));
  }

  // The folder check's CSV: its header, then one line per checked file
  // (its report JSON, or the error the file ended with).
  batchCsvHeader(reference: string): string {
    return this.withString(reference, (ptr) => this.text(this.m._quaverly_batch_csv_header(ptr)));
  }

  batchCsvLine(file: string, report: string | null, error: string | null): Outcome<string> {
    return this.textOutcome(
      this.withStrings([file, report, error], (f, r, e) => this.m._quaverly_batch_csv_line(f, r, e)),
    );
  }

  freeSaved(saved: Saved): void {
    this.m._quaverly_saved_free(saved.handle);
  }

  // False when the file is damaged.
  loadCohort(file: Uint8Array): boolean {
    const bytes = this.bytesIn(file);
    try {
      return this.m._quaverly_cohort_load(bytes) === 1;
    } finally {
      this.m._quaverly_bytes_free(bytes);
    }
  }

  get cohortLoaded(): boolean {
    return this.m._quaverly_cohort_loaded() === 1;
  }

  progressRecord(kind: ProgressKind, done = 0, all = 0): string {
    return this.text(this.m._quaverly_progress_record(kind, done, all));
  }

  demoPair(preset: string): [DemoTrackFile, DemoTrackFile] {
    const pair = this.withString(preset, (p) => this.m._quaverly_demo_pair(p));
    try {
      const track = (i: number): DemoTrackFile => ({
        name: this.text(this.m._quaverly_demo_name(pair, i)),
        wav: this.copyOut(this.m._quaverly_demo_wav(pair, i), this.m._quaverly_demo_wav_size(pair, i)),
      });
      return [track(0), track(1)];
    } finally {
      this.m._quaverly_demo_free(pair);
    }
  }
}
