// The stem worker: answers "separate" with the track's vocals as a WAV. It
// downloads and checks the two models on its first job and keeps them for
// its life. Everything it needs from the worker scope comes in through
// StemHost, so tests drive it with fake fetches and the real module.
import { decodeBase64 } from '../../shared-ts/base64';
import { addressFileName } from '../../shared-ts/protocol';
import type { LoadedModel, ModelRuntime } from './model_runtime';
import { type ModelManifest, readStreamed, REPORT_EVERY_BYTES } from './models';
import {
  ADDRESS_UNREADABLE,
  type AudioSource,
  downloadingText,
  errorText,
  FILE_UNREADABLE,
  MODEL_DIGEST_MISMATCH,
  MODEL_DOWNLOAD_FAILED,
  MODEL_UNREADABLE,
  parseSeparate,
  PREPARING,
  progressText,
  READING,
  SEPARATING,
  SEPARATION_FAILED,
  UNEXPECTED_MESSAGE,
} from './protocol';
import type { Outcome } from '../../shared-ts/values';
import type { Stems } from './stem_module';

export interface StemHost {
  post(message: unknown, transfer?: Transferable[]): void;
  fetch(url: string): Promise<Response>;
  // The worker script's own address: the models lie beside it.
  baseUrl: string;
  manifest: ModelManifest;
  runtime: ModelRuntime;
  sha256Hex(bytes: Uint8Array): Promise<string>;
}

interface Models {
  vocals: LoadedModel;
  accompaniment: LoadedModel;
}

interface TrackFile {
  bytes: Uint8Array;
  extension: string;
}

export class StemWorker {
  private models: Models | null = null;
  // Jobs run one after another, so two never download the models at once.
  private queue: Promise<void> = Promise.resolve();

  constructor(
    private readonly stems: Stems,
    private readonly host: StemHost,
  ) {}

  announce(): void {
    this.host.post(JSON.stringify({ type: 'ready' }));
  }

  handle(data: unknown): void {
    const source = parseSeparate(data);
    if (!source) {
      this.host.post(errorText(UNEXPECTED_MESSAGE));
      return;
    }
    this.queue = this.queue.then(() => this.job(source));
  }

  get modelsLoaded(): boolean {
    return this.models !== null;
  }

  private progress(pct: number, message: string): void {
    this.host.post(progressText(pct, message));
  }

  private async job(source: AudioSource): Promise<void> {
    const done = await this.separate(source);
    if (done.ok) this.host.post({ type: 'vocals', wav: done.value }, [done.value.buffer]);
    else this.host.post(errorText(done.error));
  }

  private async separate(source: AudioSource): Promise<Outcome<Uint8Array>> {
    if (!this.models) {
      const loaded = await this.loadModels();
      if (!loaded.ok) return loaded;
      this.models = loaded.value;
    }
    this.progress(50, READING);
    const file = await this.loadSource(source);
    if (!file.ok) return file;
    const decoded = this.stems.decode(file.value.bytes, file.value.extension);
    if (!decoded.ok) return decoded;
    const models = this.models;
    const separated = await this.stems.separate(
      decoded.value,
      async (input) => {
        const vocals = await models.vocals.run(input);
        if (!vocals.ok) return vocals;
        const accompaniment = await models.accompaniment.run(input);
        if (!accompaniment.ok) return accompaniment;
        return { ok: true, value: { vocals: vocals.value, accompaniment: accompaniment.value } };
      },
      (blocksDone, blocks) => this.progress(50 + (48 * blocksDone) / blocks, SEPARATING),
    );
    if (!separated.ok) return { ok: false, error: SEPARATION_FAILED + separated.error };
    return separated;
  }

  private async loadModels(): Promise<Outcome<Models>> {
    const { files, total_bytes: total } = this.host.manifest;
    const downloaded: Uint8Array[] = [];
    let earlier = 0;
    for (const file of files) {
      // A page built without the models has nothing to fetch.
      if (file.sha256 === '') return { ok: false, error: MODEL_DOWNLOAD_FAILED };
      let response: Response;
      try {
        response = await this.host.fetch(new URL(file.path, this.host.baseUrl).href);
      } catch {
        return { ok: false, error: MODEL_DOWNLOAD_FAILED };
      }
      if (!response.ok) return { ok: false, error: MODEL_DOWNLOAD_FAILED };
      let reported = 0;
      const bytes = await readStreamed(response, (received) => {
        if (received - reported > REPORT_EVERY_BYTES) {
          reported = received;
          const soFar = earlier + received;
          this.progress((40 * soFar) / total, downloadingText(soFar, total));
        }
      });
      if (!bytes) return { ok: false, error: MODEL_DOWNLOAD_FAILED };
      if ((await this.host.sha256Hex(bytes)) !== file.sha256) return { ok: false, error: MODEL_DIGEST_MISMATCH };
      downloaded.push(bytes);
      earlier += bytes.length;
    }
    this.progress(45, PREPARING);
    const vocals = await this.host.runtime.load(downloaded[0]);
    if (!vocals.ok) return { ok: false, error: MODEL_UNREADABLE + vocals.error };
    const accompaniment = await this.host.runtime.load(downloaded[1]);
    if (!accompaniment.ok) return { ok: false, error: MODEL_UNREADABLE + accompaniment.error };
    return { ok: true, value: { vocals: vocals.value, accompaniment: accompaniment.value } };
  }

  private async loadSource(source: AudioSource): Promise<Outcome<TrackFile>> {
    if (source.type === 'FileUpload') {
      const bytes = decodeBase64(source.data.bytes_b64);
      if (!bytes) return { ok: false, error: FILE_UNREADABLE };
      return { ok: true, value: { bytes, extension: this.stems.extensionHint(source.data.name) } };
    }
    try {
      const response = await this.host.fetch(source.data.url);
      if (!response.ok) return { ok: false, error: ADDRESS_UNREADABLE };
      const bytes = new Uint8Array(await response.arrayBuffer());
      return { ok: true, value: { bytes, extension: this.stems.extensionHint(addressFileName(source.data.url)) } };
    } catch {
      return { ok: false, error: ADDRESS_UNREADABLE };
    }
  }
}
