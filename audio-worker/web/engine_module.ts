// Typed calls into the engine's WebAssembly module. Big data crosses as
// bytes: a file is copied once into a buffer the engine then owns, and
// results are copied out of module memory before their handles are freed.
// Memory views are taken afresh after every call, as memory may grow.
import type { Outcome } from '../../shared-ts/values';

type Ptr = number;

export interface EngineModuleExports {
  HEAPU8: Uint8Array;
  UTF8ToString(ptr: Ptr): string;
  stringToUTF8(text: string, ptr: Ptr, size: number): void;
  lengthBytesUTF8(text: string): number;
  onProgress?: (json: string) => void;
  onFile?: (which: number) => Uint8Array;
  _malloc(size: number): Ptr;
  _free(ptr: Ptr): void;
  _quaverly_extension_hint(name: Ptr): Ptr;
  _quaverly_bytes_new(size: number): Ptr;
  _quaverly_bytes_data(bytes: Ptr): Ptr;
  _quaverly_bytes_size(bytes: Ptr): number;
  _quaverly_bytes_free(bytes: Ptr): void;
  _quaverly_track_measure(file: Ptr, extension: Ptr, label: Ptr, sha256: Ptr): Ptr;
  _quaverly_track_error(track: Ptr): Ptr;
  _quaverly_track_encode(track: Ptr): Ptr;
  _quaverly_track_samples(track: Ptr): Ptr;
  _quaverly_track_sample_count(track: Ptr): number;
  _quaverly_track_free(track: Ptr): void;
  _quaverly_job_run(job: Ptr, a: Ptr, b: Ptr): Ptr;
  _quaverly_kept_new(): Ptr;
  _quaverly_kept_free(kept: Ptr): void;
  _quaverly_run_new(nameA: Ptr, sha256A: Ptr, nameB: Ptr, sha256B: Ptr, vocalsA: Ptr, vocalsB: Ptr, helpers: number, kept: Ptr): Ptr;
  _quaverly_run_advance(run: Ptr): number;
  _quaverly_run_next_request(run: Ptr): number;
  _quaverly_run_request_kind(run: Ptr, step: number): number;
  _quaverly_run_request_job(run: Ptr, step: number): Ptr;
  _quaverly_run_record(run: Ptr, a: number): Ptr;
  _quaverly_run_pcm(run: Ptr, count: number): Ptr;
  _quaverly_run_track(run: Ptr, step: number, features: Ptr): number;
  _quaverly_run_track_failed(run: Ptr, step: number, message: Ptr): void;
  _quaverly_run_result(run: Ptr, step: number, result: Ptr): number;
  _quaverly_run_lost(run: Ptr, step: number): void;
  _quaverly_run_outcome(run: Ptr): Ptr;
  _quaverly_run_timings(run: Ptr): Ptr;
  _quaverly_run_free(run: Ptr): void;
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

// A measured track inside module memory (a helper's work).
export class Track {
  constructor(readonly handle: Ptr) {}
}

// What a worker keeps from one comparison to the next (its last track A).
export class Kept {
  constructor(readonly handle: Ptr) {}
}

// One comparison that the engine drives, between its start and its outcome.
export class Run {
  constructor(readonly handle: Ptr) {}
}

// What the comparison asks of the helpers: a track's file measured (0 for
// A, 1 for B), or a job run.
export type RunRequest = { step: number; track: 0 | 1 } | { step: number; job: Uint8Array };

// After each call of advance: wait for a helper's answer, post the new
// requests and call again, or take the outcome.
export type RunState = 'wait' | 'again' | 'done';
const RUN_STATES: RunState[] = ['wait', 'again', 'done'];

export interface StageTime {
  stage: string;
  ms: number;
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

  // Where the engine reads a track's file (0 A, 1 B) when it measures it
  // itself.
  set onFile(files: ((which: number) => Uint8Array) | undefined) {
    this.m.onFile = files;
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

  // One comparison of two files by name and SHA-256 (empty when unknown);
  // `helpers`: its measurements and jobs go to helpers; `kept`: the
  // worker's memory of its last track A. Posts the first progress record.
  newKept(): Kept {
    return new Kept(this.m._quaverly_kept_new());
  }

  startRun(
    names: [string, string],
    sha256: [string, string],
    vocals: [Uint8Array | null, Uint8Array | null],
    helpers: boolean,
    kept: Kept,
  ): Run {
    const [va, vb] = vocals.map((v) => (v ? this.bytesIn(v) : 0));
    try {
      return new Run(
        this.withStrings([names[0], sha256[0], names[1], sha256[1]], (na, sa, nb, sb) =>
          this.m._quaverly_run_new(na, sa, nb, sb, va, vb, helpers ? 1 : 0, kept.handle),
        ),
      );
    } finally {
      if (va) this.m._quaverly_bytes_free(va);
      if (vb) this.m._quaverly_bytes_free(vb);
    }
  }

  // Runs the comparison here as far as it goes without the helpers.
  advance(run: Run): RunState {
    return RUN_STATES[this.m._quaverly_run_advance(run.handle)];
  }

  nextRequest(run: Run): RunRequest | null {
    const step = this.m._quaverly_run_next_request(run.handle);
    if (step < 0) return null;
    const kind = this.m._quaverly_run_request_kind(run.handle, step);
    if (kind === 0 || kind === 1) return { step, track: kind };
    return { step, job: this.bytesOut(this.m._quaverly_run_request_job(run.handle, step)) };
  }

  // A track's record in the encoding that jobs carry.
  runRecord(run: Run, a: boolean): Uint8Array {
    return this.bytesOut(this.m._quaverly_run_record(run.handle, a ? 1 : 0));
  }

  // A helper's track; false when its record does not decode (the engine
  // then measures the track itself).
  runTrack(run: Run, step: number, features: Uint8Array, pcm: Float32Array): boolean {
    const ptr = this.m._quaverly_run_pcm(run.handle, pcm.length);
    new Float32Array(this.m.HEAPU8.buffer, ptr, pcm.length).set(pcm);
    const bytes = this.bytesIn(features);
    try {
      return this.m._quaverly_run_track(run.handle, step, bytes) === 1;
    } finally {
      this.m._quaverly_bytes_free(bytes);
    }
  }

  runTrackFailed(run: Run, step: number, message: string): void {
    this.withString(message, (ptr) => this.m._quaverly_run_track_failed(run.handle, step, ptr));
  }

  // A helper's job result; false when it does not decode (the engine then
  // runs the job itself).
  runResult(run: Run, step: number, result: Uint8Array): boolean {
    const bytes = this.bytesIn(result);
    try {
      return this.m._quaverly_run_result(run.handle, step, bytes) === 1;
    } finally {
      this.m._quaverly_bytes_free(bytes);
    }
  }

  // A request whose helper died: the engine does it itself.
  runLost(run: Run, step: number): void {
    this.m._quaverly_run_lost(run.handle, step);
  }

  runTimings(run: Run): StageTime[] {
    return JSON.parse(this.text(this.m._quaverly_run_timings(run.handle))) as StageTime[];
  }

  freeRun(run: Run): void {
    this.m._quaverly_run_free(run.handle);
  }

  // Once done: the report and clips, and the saved state of the tracks'
  // samples; or the failure text.
  runOutcome(run: Run): Outcome<Finished> {
    const o = this.m._quaverly_run_outcome(run.handle);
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
