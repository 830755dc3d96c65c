// The engine client against a scripted worker: one job at a time, answers
// routed by kind, crashes, clips as blob addresses, shared fingerprints.
import { describe, expect, it } from 'vitest';
import { buildQuery, buildTarget } from '../quaverly_features/build_info';
import { ALREADY_RUNNING, ENGINE_STOPPED, EngineClient, type WorkerLike } from '../quaverly_features/engine_client';
import { wavEnvelope } from '../quaverly_features/wav_envelope';

class ScriptedWorker implements WorkerLike {
  onmessage: ((event: { data: unknown }) => void) | null = null;
  onerror: ((event: { message?: string }) => void) | null = null;
  posted: string[] = [];
  terminated = false;
  constructor(readonly address: string) {}
  postMessage(message: string): void {
    this.posted.push(message);
  }
  terminate(): void {
    this.terminated = true;
  }
  send(data: unknown): void {
    this.onmessage?.({ data: typeof data === 'string' || data instanceof Object && (data as { type?: string }).type === 'audio' ? data : JSON.stringify(data) });
  }
}

function setUp(vocalModels = true) {
  const workers: ScriptedWorker[] = [];
  const revoked: string[] = [];
  const warnings: string[] = [];
  let made = 0;
  const client = new EngineClient({
    createWorker: (address) => {
      const w = new ScriptedWorker(address);
      workers.push(w);
      return w;
    },
    buildQuery: '?v=0123456789abcdef',
    warn: (t) => warnings.push(t),
    createObjectURL: () => `blob:clip-${++made}`,
    revokeObjectURL: (u) => revoked.push(u),
    vocalModels,
  });
  return { client, workers, revoked, warnings };
}

const tick = () => new Promise((resolve) => setTimeout(resolve, 0));

function wav(samples: number[]): ArrayBuffer {
  const bytes = new Uint8Array(44 + samples.length * 2);
  const view = new DataView(bytes.buffer);
  const text = (at: number, s: string) => [...s].forEach((c, i) => (bytes[at + i] = c.charCodeAt(0)));
  text(0, 'RIFF');
  view.setUint32(4, 36 + samples.length * 2, true);
  text(8, 'WAVE');
  text(12, 'fmt ');
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true);
  view.setUint16(22, 1, true);
  view.setUint32(24, 22050, true);
  view.setUint32(28, 44100, true);
  view.setUint16(32, 2, true);
  view.setUint16(34, 16, true);
  text(36, 'data');
  view.setUint32(40, samples.length * 2, true);
  samples.forEach((s, i) => view.setInt16(44 + i * 2, s, true));
  return bytes.buffer;
}

const request = (extra: object = {}) =>
  JSON.stringify({
    track_a: { type: 'FileUpload', data: { name: 'a.wav', bytes_b64: 'AAAA' } },
    track_b: { type: 'FileUpload', data: { name: 'b.wav', bytes_b64: 'AAAA' } },
    separate_vocals: false,
    vocals_a: null,
    vocals_b: null,
    ...extra,
  });

describe('engine jobs', () => {
  it('holds a job until the worker is ready, routes progress and the answer, and refuses a second job', async () => {
    const { client, workers } = setUp();
    const progress: string[] = [];
    const report = client.analyse(request(), (p) => progress.push(p));
    await tick();
    expect(workers).toHaveLength(1);
    expect(workers[0].address).toBe('./audio-worker_loader.js?v=0123456789abcdef');
    expect(workers[0].posted).toHaveLength(0);
    await expect(client.demoPair('similar')).rejects.toBe(ALREADY_RUNNING);

    workers[0].send({ type: 'ready' });
    await tick();
    expect(JSON.parse(workers[0].posted[0])).toMatchObject({ type: 'compare', request: { separate_vocals: false } });
    await expect(client.fingerprints()).rejects.toBe(ALREADY_RUNNING);
    expect(workers[0].posted).toHaveLength(1);

    workers[0].send({ type: 'progress', data: { stage: 'Idle', message: 'm', pct: 10 } });
    workers[0].send({ type: 'demo', data: {} }); // not this job's answer
    workers[0].send({ type: 'report', data: { quaverly_score_pct: 42 } });
    expect(await report).toBe('{"quaverly_score_pct":42}');
    expect(progress).toEqual(['{"stage":"Idle","message":"m","pct":10}']);

    workers[0].send({ type: 'progress', data: { pct: 99 } }); // no job: dropped
    workers[0].send({ type: 'report', data: {} });
    const demo = client.demoPair('different');
    await tick();
    expect(JSON.parse(workers[0].posted[1])).toEqual({ type: 'demo', preset: 'different' });
    workers[0].send({ type: 'error', message: 'Nope.' });
    await expect(demo).rejects.toBe('Nope.');
  });

  it('turns a worker crash into the engine message and starts a fresh worker next time', async () => {
    const { client, workers, warnings } = setUp();
    const first = client.loadWindowClips(2);
    await tick();
    workers[0].send({ type: 'ready' });
    await tick();
    expect(JSON.parse(workers[0].posted[0])).toEqual({ type: 'clips', window: 2 });
    workers[0].onerror?.({ message: 'RuntimeError: unreachable' });
    await expect(first).rejects.toBe(ENGINE_STOPPED);
    expect(workers[0].terminated).toBe(true);
    expect(warnings).toHaveLength(1);

    const second = client.demoPair();
    await tick();
    expect(workers).toHaveLength(2);
    workers[1].onerror?.({ message: 'failed to load' }); // before ready
    await expect(second).rejects.toBe(ENGINE_STOPPED);

    const third = client.demoPair();
    await tick();
    workers[2].send({ type: 'ready' });
    await tick();
    workers[2].send({ type: 'demo', data: { ok: true } });
    expect(await third).toBe('{"ok":true}');
  });

  it('sends a request for vocal separation on without it when separation cannot start, and one with vocals as it is', async () => {
    const { client, workers } = setUp();
    const first = client.analyse(request({ separate_vocals: true }));
    await tick();
    expect(workers[0].address).toBe('./stem-worker_loader.js?v=0123456789abcdef');
    workers[0].onerror?.({ message: 'no module' });
    await tick();
    workers[1].send({ type: 'ready' });
    await tick();
    expect(JSON.parse(workers[1].posted[0]).request).toMatchObject({ separate_vocals: false, vocals_a: null, vocals_b: null });
    expect(client.lastVocals).toBe('failed');
    workers[1].send({ type: 'error', message: 'x' });
    await expect(first).rejects.toBe('x');
    void client.analyse(request({ separate_vocals: true, vocals_a: 'UklGRg==', vocals_b: 'UklGRg==' }));
    await tick();
    expect(JSON.parse(workers[1].posted[1]).request).toMatchObject({ separate_vocals: true, vocals_a: 'UklGRg==' });
    expect(client.lastVocals).toBe('used');
    expect(workers).toHaveLength(2);
  });

  it('on a page built without the models, asks for no separation and starts no stem worker', async () => {
    const { client, workers, warnings } = setUp(false);
    void client.analyse(request({ separate_vocals: true }));
    await tick();
    expect(workers.map((w) => w.address)).toEqual(['./audio-worker_loader.js?v=0123456789abcdef']);
    workers[0].send({ type: 'ready' });
    await tick();
    expect(JSON.parse(workers[0].posted[0]).request).toMatchObject({ separate_vocals: false, vocals_a: null, vocals_b: null });
    expect(client.lastVocals).toBe('off');
    expect(warnings).toEqual([]);
  });

  it('shares one fingerprint job between callers, and retries after a failure', async () => {
    const { client, workers } = setUp();
    const one = client.fingerprints();
    const two = client.fingerprints();
    await tick();
    workers[0].send({ type: 'ready' });
    await tick();
    expect(workers[0].posted).toEqual(['{"type":"fingerprint"}']);
    workers[0].send({ type: 'error', message: 'Analyse two tracks first.' });
    await expect(one).rejects.toBe('Analyse two tracks first.');
    await expect(two).rejects.toBe('Analyse two tracks first.');
    const three = client.fingerprints();
    await tick();
    expect(workers[0].posted).toHaveLength(2);
    workers[0].send({ type: 'fingerprint', data: { a: {}, b: {} } });
    expect(await three).toBe('{"a":{},"b":{}}');
    expect(await client.fingerprints()).toBe('{"a":{},"b":{}}');
    expect(workers[0].posted).toHaveLength(2);
  });
});

describe('overlap clips', () => {
  it('replaces every clip address, revoking the old, and leaves a missing clip empty', async () => {
    const { client, workers, revoked } = setUp();
    void client.demoPair();
    await tick();
    const clip = wav([0, 16384, -32768, 100]);
    const all = { type: 'audio', a: clip, b: clip, b_transposed: clip, a_mid: clip, b_mid: clip };
    workers[0].send(all);
    expect(await client.overlapAudioUrl('b_transposed')).toBe('blob:clip-3');
    const { b_transposed: _, ...fewer } = all;
    workers[0].send(fewer);
    expect(await client.overlapAudioUrl('b_transposed')).toBe('');
    expect(await client.overlapAudioUrl('a')).toBe('blob:clip-6');
    expect(revoked).toEqual(['blob:clip-1', 'blob:clip-2', 'blob:clip-3', 'blob:clip-4', 'blob:clip-5']);
    expect(await client.overlapAudioUrl('nonsense')).toBe('');
    expect(client.clipEnvelopes!.a).toHaveLength(1200);
    expect(Math.max(...client.clipEnvelopes!.b!)).toBe(1);
  });
});

describe('peak envelopes of WAV clips', () => {
  it('takes the largest absolute sample per column', () => {
    expect(Array.from(wavEnvelope(new Uint8Array(wav([0, 8192, -16384, 0, 32767, 0])), 3)!)).toEqual([0.25, 0.5, 32767 / 32768]);
    // More columns than frames: each column still reads one frame.
    expect(Array.from(wavEnvelope(new Uint8Array(wav([16384, -16384])), 4)!)).toEqual([0.5, 0.5, 0.5, 0.5]);
  });
  it('accepts only 16-bit PCM', () => {
    const eight = new Uint8Array(wav([1, 2]));
    new DataView(eight.buffer).setUint16(34, 8, true);
    expect(wavEnvelope(eight, 10)).toBeNull();
    expect(wavEnvelope(new Uint8Array(12), 10)).toBeNull();
  });
});

describe('build facts', () => {
  it.each([
    ['https://q.test/quaverly_features-0123456789abcdef.js', '?v=0123456789abcdef'],
    ['https://q.test/quaverly_features-ABCDEF0123456789.js', ''],
    ['https://q.test/quaverly_features-abc.js', ''],
    ['https://q.test/quaverly_features.js', ''],
  ])('the query of %s is "%s"', (address, query) => {
    expect(buildQuery(address)).toBe(query);
  });
  it.each([
    [{ __QUAVERLY_STORE__: 'msstore' }, 'store-msstore'],
    [{ __QUAVERLY_STORE__: null, __QUAVERLY_NATIVE__: {} }, 'app'],
    [{}, 'web'],
  ])('the target of %j is %s', (page, target) => {
    expect(buildTarget(page)).toBe(target);
  });
});
