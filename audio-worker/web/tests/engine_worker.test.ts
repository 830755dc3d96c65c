// The engine worker with the real module and fake ports: its dispatch and
// failure texts, the demo, clips and fingerprint jobs, and the comparison
// with 0, 2 and 4 helpers, including helpers that die or answer nonsense.
import { createHash } from 'node:crypto';
import { beforeAll, describe, expect, it, vi } from 'vitest';
import { encodeBase64 } from '../../../shared-ts/base64';
import type { Engine } from '../engine_module';
import { EngineWorker } from '../engine_worker';
import { helperCount } from '../pool';
import { addressFileName } from '../../../shared-ts/protocol';
import { cohortBytes, FakeHost, loadEngine } from './fake_workers';

let engine: Engine;
let demoRequest: Record<string, unknown>;
let soloReport: string;

beforeAll(async () => {
  engine = await loadEngine();
  const host = new FakeHost(engine);
  new EngineWorker(engine, host).handle('{"type":"demo"}');
  demoRequest = (await host.next('demo')).data as Record<string, unknown>;
});

function start(processors = 1) {
  const host = new FakeHost(engine);
  host.processors = processors;
  host.responses.set('http://quaverly.test/app/cohort.bin', async () => new Response(await cohortBytes()));
  const worker = new EngineWorker(engine, host);
  return { host, worker };
}

async function compare(host: FakeHost, worker: EngineWorker, request: unknown = demoRequest) {
  host.clear();
  worker.handle(JSON.stringify({ type: 'compare', request }));
  return host.next('report', 'error');
}

const fileSource = (name: string, bytes: Uint8Array) => ({ type: 'FileUpload', data: { name, bytes_b64: encodeBase64(bytes) } });

describe('messages the worker does not understand, and jobs it cannot do yet', () => {
  const cases: [string, unknown, string][] = [
    ['text that is not JSON', 'compare please', 'Unexpected message.'],
    ['no type', '{"request":{}}', 'Unexpected message.'],
    ['a type that is not text', '{"type":7}', 'Unexpected message.'],
    ['an unknown type', '{"type":"shuffle"}', 'Unexpected message.'],
    ['a compare without request', '{"type":"compare"}', 'Unexpected message.'],
    ['a compare of the wrong shape', '{"type":"compare","request":{"track_a":{"type":"FileUpload","data":{"name":"a"}}}}', 'Unexpected message.'],
    ['a structured message of no known type', { type: 'compare' }, 'Unexpected message.'],
    ['fingerprints before any comparison', '{"type":"fingerprint"}', 'Analyse two tracks first.'],
    ['clips before any comparison', '{"type":"clips","window":0}', 'Analyse two tracks first.'],
  ];
  it.each(cases)('%s', async (_, message, text) => {
    const { host, worker } = start();
    worker.handle(message);
    expect(await host.next('error')).toEqual({ type: 'error', message: text });
  });
});

describe('sources that cannot be loaded', () => {
  const good = () => (demoRequest as { track_a: unknown }).track_a;
  const cases: [string, () => unknown, () => unknown, string][] = [
    ['bad base64 in A', () => ({ type: 'FileUpload', data: { name: 'a.wav', bytes_b64: 'not base64!' } }), good,
      'Track A: the file could not be read.'],
    ['bad base64 in B', good, () => ({ type: 'FileUpload', data: { name: 'b.wav', bytes_b64: 'QUJD=' } }),
      'Track B: the file could not be read.'],
    ['an address that refuses A', () => ({ type: 'WebUrl', data: { url: 'http://elsewhere.test/a.mp3', label: null } }), good,
      "Track A: this website doesn't allow its audio to be opened here. Download the file, then add it with Local file."],
    ['an address answering 404 for B', good, () => ({ type: 'WebUrl', data: { url: 'http://quaverly.test/missing.wav', label: 'B' } }),
      "Track B: this website doesn't allow its audio to be opened here. Download the file, then add it with Local file."],
  ];
  it.each(cases)('%s', async (_, a, b, text) => {
    const { host, worker } = start();
    host.responses.set('http://quaverly.test/missing.wav', async () => new Response('gone', { status: 404 }));
    const request = { ...demoRequest, track_a: a(), track_b: b() };
    expect(await compare(host, worker, request)).toEqual({ type: 'error', message: text });
  });

  it('answers a file that is not audio with the measurement message, for the right track', async () => {
    const { host, worker } = start();
    const request = { ...demoRequest, track_b: fileSource('notes.txt', new TextEncoder().encode('just some words')) };
    const answer = await compare(host, worker, request);
    expect(answer.type).toBe('error');
    expect(answer.message).toMatch(/^Track B couldn't be read\. .*Details: /);
  });

  it('fetches an address inside the worker and names the track by its last path part', async () => {
    const { host, worker } = start();
    const wav = Uint8Array.from(atob((demoRequest as { track_b: { data: { bytes_b64: string } } }).track_b.data.bytes_b64), (c) => c.charCodeAt(0));
    const url = 'http://quaverly.test/music/Other%20Song.WAV?download=1';
    host.responses.set(url, async () => new Response(wav));
    const answer = await compare(host, worker, { ...demoRequest, track_b: { type: 'WebUrl', data: { url, label: null } } });
    expect(answer.type).toBe('report');
    expect(host.fetched).toContain(url);
    expect(JSON.stringify(answer.data)).toContain('Other%20Song.WAV?download=1');
  });
});

it('ships a module without the entry points that only tests call', () => {
  const exports = engine.m as unknown as Record<string, unknown>;
  expect(typeof exports._quaverly_run_new).toBe('function');
  for (const name of ['_quaverly_decode', '_quaverly_analyse', '_quaverly_spectrogram', '_quaverly_clips', '_quaverly_alloc']) {
    expect(exports[name], name).toBeUndefined();
  }
});

describe('file names and extensions of addresses', () => {
  const cases: [string, string, string][] = [
    ['https://x.test/a/song.MP3?x=1', 'song.MP3?x=1', 'mp3'],
    ['https://x.test/a/take.flac#t=3', 'take.flac#t=3', 'flac'],
    ['https://x.test/dir/', '', ''],
    ['https://x.test/clip.webm5', 'clip.webm5', ''],
    ['https://x.test/noext', 'noext', ''],
  ];
  it.each(cases)('%s', (url, name, extension) => {
    expect(addressFileName(url)).toBe(name);
    expect(engine.extensionHint(addressFileName(url))).toBe(extension);
  });
});

describe('demo pairs', () => {
  const cases: [string, string, string[]][] = [
    ['no preset', '{"type":"demo"}', ['Demo_Track_A_C_Major.wav', 'Demo_Track_B_E_Major_Transposed.wav']],
    ['a preset that is not text', '{"type":"demo","preset":3}', ['Demo_Track_A_C_Major.wav', 'Demo_Track_B_E_Major_Transposed.wav']],
    ['"different"', '{"type":"demo","preset":"different"}', ['Demo_Distinct_A_Bells_148bpm.wav', 'Demo_Distinct_B_SubBass_91bpm.wav']],
  ];
  it.each(cases)('%s', async (_, message, names) => {
    const { host, worker } = start();
    worker.handle(message);
    const request = (await host.next('demo')).data as { track_a: { type: string; data: { name: string; bytes_b64: string } }; track_b: { data: { name: string } }; separate_vocals: boolean; vocals_a: null };
    expect([request.track_a.data.name, request.track_b.data.name]).toEqual(names);
    expect(request.track_a.type).toBe('FileUpload');
    expect(atob(request.track_a.data.bytes_b64).slice(0, 4)).toBe('RIFF');
    expect(request.separate_vocals).toBe(false);
    expect(request.vocals_a).toBeNull();
  });
});

describe('a comparison in the engine worker alone', () => {
  it('reports progress in order, posts the clips, then the report; later jobs read its state', async () => {
    const { host, worker } = start(2);
    const answer = await compare(host, worker);
    expect(answer.type).toBe('report');
    soloReport = JSON.stringify(answer.data);
    expect(host.helpers).toHaveLength(0);

    const progress = host.messages().filter((m) => m.type === 'progress').map((m) => m.data as { pct: number; message: string });
    expect(progress[0]).toMatchObject({ pct: 10, message: 'Decoding and measuring track A on this device...' });
    expect(progress[1]).toMatchObject({ pct: 35, message: 'Decoding and measuring track B on this device...' });
    expect(progress.at(-1)!.pct).toBe(100);
    for (let i = 1; i < progress.length; i++) expect(progress[i].pct).toBeGreaterThanOrEqual(progress[i - 1].pct);
    // The parts are announced one by one only when helpers share them.
    expect(progress.filter((p) => p.message.endsWith('parts done)...'))).toEqual([]);

    const audioAt = host.posted.findIndex((m) => typeof m === 'object');
    const reportAt = host.posted.findIndex((m) => typeof m === 'string' && m.startsWith('{"type":"report"'));
    expect(audioAt).toBeGreaterThanOrEqual(0);
    expect(audioAt).toBeLessThan(reportAt);
    const audio = host.posted[audioAt] as Record<string, ArrayBuffer>;
    for (const key of ['a', 'b', 'b_transposed', 'a_mid', 'b_mid']) {
      expect(new TextDecoder().decode(audio[key].slice(0, 4))).toBe('RIFF');
    }
    const report = answer.data as { quaverly_score_pct: number; candidate_windows: unknown[] };
    expect(report.quaverly_score_pct).toBeGreaterThan(50);

    host.clear();
    worker.handle('{"type":"clips"}');
    expect(await host.next('clips', 'error')).toEqual({ type: 'clips', data: 0 });
    expect(typeof host.posted[0]).toBe('object');

    for (const window of [report.candidate_windows.length, -1]) {
      host.clear();
      worker.handle(JSON.stringify({ type: 'clips', window }));
      expect(await host.next('clips', 'error')).toEqual({ type: 'error', message: 'That passage is not available.' });
    }

    host.clear();
    worker.handle('{"type":"fingerprint"}');
    const fp = (await host.next('fingerprint', 'error')).data as Record<string, { fingerprint: string; duration: number; values: number; raw: number[] }>;
    for (const key of ['a', 'b']) {
      expect(fp[key].duration).toBe(8);
      expect(fp[key].raw.length).toBe(fp[key].values);
      expect(fp[key].fingerprint.length).toBeGreaterThan(0);
    }
  });

  it("gives each file's SHA-256, by the browser's hash or, without one, by the engine's", async () => {
    const fileHex = (key: 'track_a' | 'track_b') => {
      const b64 = (demoRequest[key] as { data: { bytes_b64: string } }).data.bytes_b64;
      return createHash('sha256').update(Buffer.from(b64, 'base64')).digest('hex');
    };
    const expected = { a: fileHex('track_a'), b: fileHex('track_b') };
    const digests = (answer: Record<string, unknown>) => {
      const report = answer.data as Record<string, { sha256_hex: string }>;
      return { a: report.track_a_meta.sha256_hex, b: report.track_b_meta.sha256_hex };
    };
    expect(digests(JSON.parse(`{"data":${soloReport}}`))).toEqual(expected);
    vi.stubGlobal('crypto', undefined);
    try {
      const { host, worker } = start();
      const answer = await compare(host, worker);
      expect(digests(answer)).toEqual(expected);
      expect(JSON.stringify(answer.data)).toBe(soloReport);
    } finally {
      vi.unstubAllGlobals();
    }
  });

  // Without the browser's hash the engine's own digest keys the kept track.
  it.each([['with'], ['without']])("measures a track A it measured last time only once, %s the browser's hash", async (hash) => {
    if (hash === 'without') vi.stubGlobal('crypto', undefined);
    try {
      const { host, worker } = start();
      const decoded = () => worker.lastTimings!.stages.filter((s) => s.stage.startsWith('decode ')).map((s) => s.stage);
      const first = await compare(host, worker);
      expect(decoded()).toEqual(['decode A', 'decode B']);
      const second = await compare(host, worker);
      expect(decoded()).toEqual(['decode B']);
      expect(JSON.stringify(second.data)).toBe(JSON.stringify(first.data));
      const progress = host.messages().filter((m) => m.type === 'progress').map((m) => (m.data as { message: string }).message);
      expect(progress[0]).toBe('Decoding and measuring track B on this device...');
      // Another track A is measured afresh.
      const swapped = { ...demoRequest, track_a: demoRequest.track_b, track_b: demoRequest.track_a };
      await compare(host, worker, swapped);
      expect(decoded()).toEqual(['decode A', 'decode B']);
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it('leaves the saved state of the last good comparison when one fails', async () => {
    const { host, worker } = start();
    await compare(host, worker);
    const failed = await compare(host, worker, { ...demoRequest, track_a: fileSource('a.wav', new Uint8Array(0)) });
    expect(failed.type).toBe('error');
    host.clear();
    worker.handle('{"type":"clips","window":0}');
    expect((await host.next('clips', 'error')).type).toBe('clips');
  });
});

describe('helpers', () => {
  const table: [number, number][] = [
    [undefined as unknown as number, 0],
    [1, 0],
    [2, 0],
    [3, 2],
    [5, 4],
    [16, 4],
  ];
  it.each(table)('%s logical processors give %s helpers', (processors, helpers) => {
    expect(helperCount(processors)).toBe(helpers);
  });

  const runs: [string, number, (m: unknown, h: number) => 'normal' | 'crash' | 'nonsense'][] = [
    ['two helpers', 3, () => 'normal'],
    ['four helpers', 16, () => 'normal'],
    ['a helper dying while it measures track B', 3, (m) => ((m as { label?: string }).label === 'B' ? 'crash' : 'normal')],
    ['a helper answering nonsense to its jobs', 16, (m, h) => (h === 2 && (m as { type: string }).type === 'job' ? 'nonsense' : 'normal')],
    ['a helper whose track record does not decode', 3, (m) => ((m as { label?: string }).label === 'A' ? 'nonsense' : 'normal')],
  ];
  it.each(runs)('%s give the same report as none', async (_, processors, behaviour) => {
    const { host, worker } = start(processors);
    host.behaviour = behaviour;
    const answer = await compare(host, worker);
    // The clips, made here while helpers run the other jobs, give the same
    // report as without helpers.
    expect(worker.lastTimings!.stages.filter((s) => s.stage.startsWith('clips'))).toHaveLength(1);
    expect(answer.type).toBe('report');
    expect(JSON.stringify(answer.data)).toBe(soloReport);
    expect(host.helpers).toHaveLength(helperCount(processors));
    expect(host.helpers.every((h) => h.terminated)).toBe(true);
    const progress = host.messages().filter((m) => m.type === 'progress').map((m) => m.data as { pct: number; message: string });
    expect(progress[0]).toMatchObject({ pct: 10, message: 'Decoding and measuring both tracks at the same time, on this device...' });
    expect(progress.some((p) => p.message === 'Track A measured; finishing track B...')).toBe(true);
    const jobs = progress.filter((p) => p.message.endsWith('parts done)...'));
    expect(jobs).toHaveLength(11);
    expect(jobs.at(-1)!.pct).toBe(92);
  });

  it('warns about a helper that died, and nothing of it reaches the page', async () => {
    const { host, worker } = start(3);
    host.behaviour = (m) => ((m as { type: string }).type === 'job' ? 'crash' : 'normal');
    const answer = await compare(host, worker);
    expect(answer.type).toBe('report');
    expect(JSON.stringify(answer.data)).toBe(soloReport);
    expect(host.warnings).toContain('Quaverly helper failed, its work runs in the engine worker: helper exploded');
    expect(host.messages().some((m) => m.type === 'error')).toBe(false);
  });

  it('passes on a helper\'s measurement failure', async () => {
    const { host, worker } = start(3);
    const answer = await compare(host, worker, { ...demoRequest, track_a: fileSource('empty.wav', new Uint8Array(0)) });
    expect(answer).toMatchObject({ type: 'error' });
    expect(answer.message).toContain('Track A couldn\'t be read.');
    expect(answer.message).toContain('Audio payload is empty');
  });
});

describe('the reference set', () => {
  it('is fetched beside the worker until it loads, then never again', async () => {
    const { host, worker } = start();
    const cohort = 'http://quaverly.test/app/cohort.bin';
    host.responses.delete(cohort);
    expect((await compare(host, worker)).type).toBe('report');
    host.responses.set(cohort, async () => new Response(await cohortBytes()));
    expect((await compare(host, worker)).type).toBe('report');
    expect((await compare(host, worker)).type).toBe('report');
    expect(host.fetched.filter((u) => u === cohort)).toHaveLength(2);
  });
});
