// Typed calls into the stem worker's WebAssembly module. The file enters
// module memory once; the model tensors are read and written in place, with
// memory views taken afresh after every call, as memory may grow.
import type { Outcome } from '../../shared-ts/values';

type Ptr = number;

export interface StemModuleExports {
  HEAPU8: Uint8Array;
  UTF8ToString(ptr: Ptr): string;
  stringToUTF8(text: string, ptr: Ptr, size: number): void;
  lengthBytesUTF8(text: string): number;
  _malloc(size: number): Ptr;
  _free(ptr: Ptr): void;
  _stem_bytes_new(size: number): Ptr;
  _stem_bytes_data(bytes: Ptr): Ptr;
  _stem_bytes_size(bytes: Ptr): number;
  _stem_bytes_free(bytes: Ptr): void;
  _stem_extension_hint(name: Ptr): Ptr;
  _stem_decode(file: Ptr, extension: Ptr): Ptr;
  _stem_decoded_error(decoded: Ptr): Ptr;
  _stem_decoded_free(decoded: Ptr): void;
  _stem_job_new(decoded: Ptr): Ptr;
  _stem_job_blocks(job: Ptr): number;
  _stem_job_tensor(job: Ptr, which: number): Ptr;
  _stem_job_prepare(job: Ptr): number;
  _stem_job_apply(job: Ptr): number;
  _stem_job_wav(job: Ptr): Ptr;
  _stem_job_free(job: Ptr): void;
}

// One model tensor: [channel 2][split 1][frame 512][bin 1024].
export const TENSOR_SHAPE = [2, 1, 512, 1024] as const;
export const TENSOR_VALUES = 2 * 512 * 1024;

// A decoded track inside module memory, waiting to be separated.
export class DecodedTrack {
  constructor(readonly handle: Ptr) {}
}

// What separating one block asks of the host: the models' outputs for the
// input, or the runtime's description of why they failed.
export type RunBlock = (input: Float32Array) => Promise<Outcome<{ vocals: Float32Array; accompaniment: Float32Array }>>;

const TENSOR_INPUT = 0;
const TENSOR_VOCALS = 1;
const TENSOR_ACCOMPANIMENT = 2;

export class Stems {
  constructor(readonly m: StemModuleExports) {}

  private withString<T>(text: string, fn: (ptr: Ptr) => T): T {
    const size = this.m.lengthBytesUTF8(text) + 1;
    const ptr = this.m._malloc(size);
    this.m.stringToUTF8(text, ptr, size);
    try {
      return fn(ptr);
    } finally {
      this.m._free(ptr);
    }
  }

  extensionHint(name: string): string {
    return this.withString(name, (ptr) => this.m.UTF8ToString(this.m._stem_extension_hint(ptr)));
  }

  // Two channels at 22,050 Hz, or the decoder's message.
  decode(file: Uint8Array, extension: string): Outcome<DecodedTrack> {
    const bytes = this.m._stem_bytes_new(file.length);
    this.m.HEAPU8.set(file, this.m._stem_bytes_data(bytes));
    const decoded = this.withString(extension, (ext) => this.m._stem_decode(bytes, ext));
    const error = this.m.UTF8ToString(this.m._stem_decoded_error(decoded));
    if (error) {
      this.m._stem_decoded_free(decoded);
      return { ok: false, error };
    }
    return { ok: true, value: new DecodedTrack(decoded) };
  }

  free(track: DecodedTrack): void {
    this.m._stem_decoded_free(track.handle);
  }

  private tensor(job: Ptr, which: number): Float32Array {
    return new Float32Array(this.m.HEAPU8.buffer, this.m._stem_job_tensor(job, which), TENSOR_VALUES);
  }

  // Separates a decoded track (spent either way): the vocal WAV, or the
  // description of the model run that failed. onBlock(done, all) follows
  // every block.
  async separate(track: DecodedTrack, runBlock: RunBlock, onBlock: (done: number, all: number) => void): Promise<Outcome<Uint8Array>> {
    const job = this.m._stem_job_new(track.handle);
    try {
      const blocks = this.m._stem_job_blocks(job);
      for (let done = 0; this.m._stem_job_prepare(job) === 1; ) {
        // A copy: the runtime keeps its own memory, and ours may grow.
        const ran = await runBlock(this.tensor(job, TENSOR_INPUT).slice());
        if (!ran.ok) return ran;
        this.tensor(job, TENSOR_VOCALS).set(ran.value.vocals);
        this.tensor(job, TENSOR_ACCOMPANIMENT).set(ran.value.accompaniment);
        this.m._stem_job_apply(job);
        onBlock(++done, blocks);
      }
      const wav = this.m._stem_job_wav(job);
      const out = this.m.HEAPU8.slice(this.m._stem_bytes_data(wav), this.m._stem_bytes_data(wav) + this.m._stem_bytes_size(wav));
      this.m._stem_bytes_free(wav);
      return { ok: true, value: out };
    } finally {
      this.m._stem_job_free(job);
    }
  }
}
