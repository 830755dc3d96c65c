// The stem worker with the real module, ONNX Runtime and the small test
// models, behind fake fetches: its message table, the download with its
// progress and checks, models kept between jobs, every failure text, and
// the vocals against the same separation with the masks computed here.
import { beforeAll, describe, expect, it } from 'vitest';
import { encodeBase64 } from '../../../shared-ts/base64';
import { maskModel, TEST_GAINS } from '../../../tools/web/test_models.mjs';
import { emptyManifest, type ModelManifest } from '../models';
import { downloadingText } from '../protocol';
import type { Stems } from '../stem_module';
import { StemWorker } from '../stem_worker';
import { FakeHost, loadStems, manifestOf, MODEL_URLS, models, streamed, tones, wav } from './fake_host';

let stems: Stems;
let manifest: ModelManifest;
// 13 s of mono audio: 557 frames, two blocks.
const mono = wav(tones(13), 22050, 1);
const fileSource = (name: string, bytes: Uint8Array) => ({ type: 'FileUpload', data: { name, bytes_b64: encodeBase64(bytes) } });
const separateText = (source: unknown) => JSON.stringify({ type: 'separate', source });

beforeAll(async () => {
  stems = await loadStems();
  manifest = await manifestOf(models.vocals, models.accompaniment);
});

function start(m: ModelManifest = manifest) {
  const host = new FakeHost(m);
  const worker = new StemWorker(stems, host);
  return { host, worker };
}

async function separate(host: FakeHost, worker: StemWorker, source: unknown = fileSource('song.wav', mono)) {
  host.clear();
  worker.handle(separateText(source));
  return host.end();
}

const int16 = (bytes: Uint8Array) => new Int16Array(bytes.buffer, bytes.byteOffset + 44, (bytes.length - 44) / 2);

describe('messages the worker does not understand', () => {
  const cases: [string, unknown][] = [
    ['a structured object', { type: 'separate', source: fileSource('a.wav', mono) }],
    ['text that is not JSON', 'separate please'],
    ['"Separate" with a capital', JSON.stringify({ type: 'Separate', source: fileSource('a.wav', mono) })],
    ['no source', '{"type":"separate"}'],
    ['a source of the wrong shape', '{"type":"separate","source":{"type":"FileUpload","data":{"name":"a.wav"}}}'],
  ];
  it.each(cases)('%s', (_, message) => {
    const { host, worker } = start();
    worker.handle(message);
    expect(host.posted).toEqual([{ text: { type: 'error', message: 'Unexpected message.' } }]);
    expect(host.fetched).toEqual([]);
  });

  it('announces itself', () => {
    const { host, worker } = start();
    worker.announce();
    expect(host.posted).toEqual([{ text: { type: 'ready' } }]);
  });
});

describe('a separation', () => {
  it('downloads the models with progress, then separates in blocks into a mono WAV equal to the masks computed here', async () => {
    const { host, worker } = start();
    const end = await separate(host, worker);
    expect(end.object?.type).toBe('vocals');
    const out = end.object!.wav as Uint8Array;
    expect(end.transfer).toEqual([out.buffer]);

    // Progress: one post per 256 KiB past the last, then the fixed steps.
    const total = manifest.total_bytes;
    const v = models.vocals.length;
    const chunks = (size: number) => Array.from({ length: Math.ceil(size / 65_536) }, (_, i) => Math.min((i + 1) * 65_536, size));
    const expected: [number, string][] = [];
    let last = 0;
    for (const [earlier, size] of [[0, v], [v, models.accompaniment.length]]) {
      last = 0;
      for (const received of chunks(size)) {
        if (received - last > 262_144) {
          last = received;
          expected.push([(40 * (earlier + received)) / total, downloadingText(earlier + received, total)]);
        }
      }
    }
    expected.push([45, 'Preparing the vocal separation model'], [50, 'Reading the track'],
      [74, 'Separating the vocals on this device'], [98, 'Separating the vocals on this device']);
    expect(host.progress()).toEqual(expected);
    expect(expected[0][1]).toBe(`Downloading the vocal model, one time only: 0.3 of ${(total / 1e6).toFixed(1)} MB`);

    // The WAV: 44 header bytes (mono, 22,050 Hz, 16 bits), then n samples.
    const view = new DataView(out.buffer, out.byteOffset);
    expect([view.getUint16(22, true), view.getUint32(24, true), view.getUint16(34, true)]).toEqual([1, 22050, 16]);
    expect(out.length).toBe(44 + 2 * 13 * 22050);

    // The same track through the module with the masks computed here.
    const sigmoidMask = (gain: number, x: Float32Array) => x.map((v) => v / (1 + Math.exp(-gain * v)));
    const decoded = stems.decode(mono, 'wav');
    if (!decoded.ok) throw new Error(decoded.error);
    const direct = await stems.separate(
      decoded.value,
      async (x) => ({ ok: true, value: { vocals: sigmoidMask(TEST_GAINS.vocals, x), accompaniment: sigmoidMask(TEST_GAINS.accompaniment, x) } }),
      () => undefined,
    );
    if (!direct.ok) throw new Error(direct.error);
    const [got, want] = [int16(out), int16(direct.value)];
    let worst = 0;
    let loud = 0;
    for (let i = 0; i < want.length; i++) {
      worst = Math.max(worst, Math.abs(got[i] - want[i]));
      loud = Math.max(loud, Math.abs(want[i]));
    }
    expect(loud).toBeGreaterThan(10_000);
    expect(worst).toBeLessThanOrEqual(1);
  });

  it('keeps the models: the second job goes from reading the track to separating, with no download', async () => {
    const { host, worker } = start();
    expect((await separate(host, worker)).object?.type).toBe('vocals');
    expect(worker.modelsLoaded).toBe(true);
    const end = await separate(host, worker, fileSource('short.wav', wav(tones(1), 22050, 1)));
    expect(end.object?.type).toBe('vocals');
    expect(host.fetched).toEqual([]);
    expect(host.progress()).toEqual([[50, 'Reading the track'], [98, 'Separating the vocals on this device']]);
  });

  it('gives a mono file the same vocals as the same audio in two identical channels', async () => {
    const { host, worker } = start();
    const x = tones(3);
    const both = new Float32Array(2 * x.length);
    x.forEach((s, i) => both.set([s, s], 2 * i));
    const fromMono = (await separate(host, worker, fileSource('mono.wav', wav(x, 22050, 1)))).object?.wav;
    const fromStereo = (await separate(host, worker, fileSource('stereo.wav', wav(both, 22050, 2)))).object?.wav;
    expect(fromMono).toBeInstanceOf(Uint8Array);
    expect(fromStereo).toEqual(fromMono);
  });

  it('fetches a web address and decodes what it answers', async () => {
    const { host, worker } = start();
    host.responses.set('http://elsewhere.test/song.wav', () => new Response(mono));
    const end = await separate(host, worker, { type: 'WebUrl', data: { url: 'http://elsewhere.test/song.wav', label: null } });
    expect((end.object?.wav as Uint8Array).length).toBe(44 + 2 * 13 * 22050);
  });
});

describe('downloads that fail', () => {
  it('leaves no models after a download that breaks half way; the next job downloads both again', async () => {
    const { host, worker } = start();
    host.responses.set(MODEL_URLS[1], () => streamed(models.accompaniment, 65_536, 131_072));
    expect((await separate(host, worker)).text).toEqual({
      type: 'error',
      message: "The vocal separation model couldn't be downloaded. Check the connection and try again.",
    });
    expect(worker.modelsLoaded).toBe(false);
    host.responses.set(MODEL_URLS[1], () => streamed(models.accompaniment));
    expect((await separate(host, worker)).object?.type).toBe('vocals');
    expect(host.fetched).toEqual(MODEL_URLS);
  });

  const download = "The vocal separation model couldn't be downloaded. Check the connection and try again.";
  const cases: [string, (host: FakeHost) => void, string][] = [
    ['a refused fetch', (h) => h.responses.delete(MODEL_URLS[0]), download],
    ['an unsuccessful response', (h) => h.responses.set(MODEL_URLS[1], () => new Response('no', { status: 404 })), download],
    ['a body that breaks off', (h) => h.responses.set(MODEL_URLS[0], () => streamed(models.vocals, 1000, 5000)), download],
    ['a file that is not the one expected', (h) => h.responses.set(MODEL_URLS[1], () => streamed(models.vocals)),
      "The vocal separation model didn't download correctly. Reload the page and try again."],
  ];
  it('fails at once, fetching nothing, on a page built without the models', async () => {
    const { host, worker } = start(emptyManifest());
    expect((await separate(host, worker)).text).toEqual({ type: 'error', message: download });
    expect(host.fetched).toEqual([]);
  });

  it.each(cases)('%s', async (_, arrange, text) => {
    const { host, worker } = start();
    arrange(host);
    expect((await separate(host, worker)).text).toEqual({ type: 'error', message: text });
    expect(worker.modelsLoaded).toBe(false);
  });
});

describe('jobs that fail after the download', () => {
  it('says why a model cannot be read', async () => {
    const garbage = new TextEncoder().encode('not a model at all');
    const { host, worker } = start(await manifestOf(models.vocals, garbage));
    host.responses.set(MODEL_URLS[1], () => new Response(garbage));
    const end = await separate(host, worker);
    expect(end.text?.message).toMatch(/^the separation model could not be read: .*protobuf parsing failed/);
    expect(worker.modelsLoaded).toBe(false);
  });

  it('says why a model run failed, and the worker stays usable', async () => {
    const narrow = maskModel(1, [2, 1, 256, 1024]);
    const { host, worker } = start(await manifestOf(narrow, models.accompaniment));
    host.responses.set(MODEL_URLS[0], () => new Response(narrow));
    const end = await separate(host, worker);
    expect(end.text?.message).toMatch(/^separation failed: .*invalid dimensions for input: x/);
    expect((await separate(host, worker, fileSource('bad.wav', new Uint8Array(10)))).text?.message).toMatch(
      /^Failed to probe audio container: /,
    );
  });

  const cases: [string, unknown, string][] = [
    ['bad base64', { type: 'FileUpload', data: { name: 'a.wav', bytes_b64: 'not base64!' } }, 'The file could not be read.'],
    ['an address that refuses', { type: 'WebUrl', data: { url: 'http://elsewhere.test/gone.mp3', label: 'x' } },
      "This audio couldn't be opened for vocal separation."],
    ['an address answering 404', { type: 'WebUrl', data: { url: 'http://quaverly.test/missing.wav', label: null } },
      "This audio couldn't be opened for vocal separation."],
    ['an empty file', { type: 'FileUpload', data: { name: 'a.wav', bytes_b64: '' } }, 'Audio payload is empty'],
  ];
  it.each(cases)('%s', async (_, source, text) => {
    const { host, worker } = start();
    host.responses.set('http://quaverly.test/missing.wav', () => new Response('gone', { status: 404 }));
    expect((await separate(host, worker, source)).text).toEqual({ type: 'error', message: text });
  });
});
