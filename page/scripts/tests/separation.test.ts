// Vocal separation in the engine client against scripted stem workers: side
// by side or one after the other, the combined progress, the vocals in the
// request, and every failure ending in a comparison without vocals.
import { describe, expect, it } from 'vitest';
import { decodeBase64 } from '../../../shared-ts/base64';
import { ALREADY_RUNNING, EngineClient } from '../quaverly_features/engine_client';
import { sideBySide } from '../quaverly_features/separation';

class ScriptedWorker {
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
  text(message: object): void {
    this.onmessage?.({ data: JSON.stringify(message) });
  }
  vocals(bytes: number[]): void {
    this.onmessage?.({ data: { type: 'vocals', wav: new Uint8Array(bytes) } });
  }
}

const tick = () => new Promise((resolve) => setTimeout(resolve, 0));
const STEM = './stem-worker_loader.js?v=0123456789abcdef';
const ENGINE = './audio-worker_loader.js?v=0123456789abcdef';

function setUp(processors: number | undefined, memoryGb: number | undefined) {
  const workers: ScriptedWorker[] = [];
  const warnings: string[] = [];
  const client = new EngineClient({
    createWorker: (address) => {
      const w = new ScriptedWorker(address);
      workers.push(w);
      return w;
    },
    buildQuery: '?v=0123456789abcdef',
    warn: (t) => warnings.push(t),
    createObjectURL: () => 'blob:x',
    revokeObjectURL: () => undefined,
    vocalModels: true,
    logicalProcessors: () => processors,
    deviceMemoryGb: () => memoryGb,
  });
  const stems = () => workers.filter((w) => w.address === STEM);
  const engine = () => workers.find((w) => w.address === ENGINE);
  return { client, workers, warnings, stems, engine };
}

const trackA = { type: 'FileUpload', data: { name: 'a.wav', bytes_b64: 'QUFB' } };
const trackB = { type: 'WebUrl', data: { url: 'https://example.test/b.mp3', label: null } };
const request = JSON.stringify({ track_a: trackA, track_b: trackB, separate_vocals: true, vocals_a: null, vocals_b: null });

// The engine worker's comparison request, once it is posted.
async function compareRequest(engine: () => ScriptedWorker | undefined) {
  await tick();
  const worker = engine();
  if (!worker) throw new Error('no engine worker');
  worker.text({ type: 'ready' });
  await tick();
  return { worker, request: JSON.parse(worker.posted[0]).request };
}

describe('which devices separate both tracks at once', () => {
  const cases: [number | undefined, number | undefined, boolean][] = [
    [undefined, undefined, false],
    [4, 4, true],
    [8, undefined, true],
    [8, 2, false],
    [3, 8, false],
  ];
  it.each(cases)('%s processors, %s GB: %s', (processors, memory, together) => {
    expect(sideBySide(processors, memory)).toBe(together);
  });
});

describe('separation before a comparison', () => {
  it('one after the other in one worker on a small device: A, then B, in the first 40 % of the bar', async () => {
    const { client, stems, engine } = setUp(2, 8);
    const progress: Record<string, unknown>[] = [];
    const report = client.analyse(request, (p) => progress.push(JSON.parse(p)));
    await tick();
    const [stem] = stems();
    stem.text({ type: 'ready' });
    await tick();
    expect(stem.posted.map((m) => JSON.parse(m))).toEqual([{ type: 'separate', source: trackA }]);
    stem.text({ type: 'progress', pct: 50, message: 'Reading the track' });
    stem.vocals([1, 2, 3]);
    await tick();
    expect(JSON.parse(stem.posted[1])).toEqual({ type: 'separate', source: trackB });
    stem.text({ type: 'progress', pct: 100, message: 'Separating the vocals on this device' });
    stem.vocals([4, 5]);
    const { worker, request: sent } = await compareRequest(engine);
    expect(stems()).toHaveLength(1);
    expect(progress).toEqual([
      { stage: { DecodingPcm: { track_label: 'A', progress_pct: 50 } }, message: 'Reading the track (track A)', pct: 10 },
      { stage: { DecodingPcm: { track_label: 'B', progress_pct: 100 } }, message: 'Separating the vocals on this device (track B)', pct: 40 },
    ]);
    expect(sent).toMatchObject({ separate_vocals: true, track_a: trackA, track_b: trackB });
    expect([...decodeBase64(sent.vocals_a)!]).toEqual([1, 2, 3]);
    expect([...decodeBase64(sent.vocals_b)!]).toEqual([4, 5]);
    worker.text({ type: 'report', data: { score: 1 } });
    expect(await report).toBe('{"score":1}');
  });

  it('side by side in two workers on a large device, the bar at the mean of both', async () => {
    const { client, stems, engine } = setUp(8, 8);
    const progress: number[] = [];
    void client.analyse(request, (p) => progress.push(JSON.parse(p).pct));
    await tick();
    const [a, b] = stems();
    a.text({ type: 'ready' });
    b.text({ type: 'ready' });
    await tick();
    expect(JSON.parse(a.posted[0]).source).toEqual(trackA);
    expect(JSON.parse(b.posted[0]).source).toEqual(trackB);
    a.text({ type: 'progress', pct: 40, message: 'Downloading' });
    b.text({ type: 'progress', pct: 60, message: 'Downloading' });
    b.text({ type: 'progress', pct: null, message: 'Downloading' });
    b.vocals([9]);
    a.vocals([8]);
    const { request: sent } = await compareRequest(engine);
    expect(progress).toEqual([8, 20, 20]);
    expect([sent.vocals_a, sent.vocals_b]).toEqual(['CA==', 'CQ==']);
  });

  it('keeps its stem worker for the next comparison, and refuses a second job while separating', async () => {
    const { client, stems, engine } = setUp(2, 4);
    const first = client.analyse(request);
    await tick();
    await expect(client.analyse(request)).rejects.toBe(ALREADY_RUNNING);
    await expect(client.demoPair()).rejects.toBe(ALREADY_RUNNING);
    const [stem] = stems();
    stem.text({ type: 'ready' });
    await tick();
    stem.vocals([1]);
    await tick();
    stem.vocals([2]);
    const { worker } = await compareRequest(engine);
    worker.text({ type: 'report', data: {} });
    await first;
    void client.analyse(request);
    await tick();
    expect(stems()).toHaveLength(1);
    expect(JSON.parse(stem.posted[2])).toEqual({ type: 'separate', source: trackA });
  });
});

describe('separation that fails: the comparison runs without vocals', () => {
  const cases: [string, (stem: ScriptedWorker) => void, string][] = [
    ['the worker answers an error', (s) => {
      s.text({ type: 'ready' });
      setTimeout(() => s.text({ type: 'error', message: "The vocal separation model couldn't be downloaded. Check the connection and try again." }));
    }, "The vocal separation model couldn't be downloaded"],
    ['the worker cannot start', (s) => s.onerror?.({ message: 'no module' }), 'Vocal separation could not start.'],
    ['the worker dies during a job', (s) => {
      s.text({ type: 'ready' });
      setTimeout(() => s.onerror?.({ message: 'out of memory' }));
    }, 'Vocal separation stopped unexpectedly.'],
  ];
  it.each(cases)('%s', async (_, behave, warning) => {
    const { client, stems, engine, warnings } = setUp(2, 4);
    void client.analyse(request);
    await tick();
    behave(stems()[0]);
    await tick();
    await tick();
    const { request: sent } = await compareRequest(engine);
    expect(sent).toMatchObject({ separate_vocals: false, vocals_a: null, vocals_b: null, track_a: trackA });
    expect(warnings.join('\n')).toContain(warning);
  });

  it('starts a fresh stem worker after one that crashed', async () => {
    const { client, stems, engine } = setUp(2, 4);
    const first = client.analyse(request);
    await tick();
    stems()[0].onerror?.({ message: 'no module' });
    const { worker } = await compareRequest(engine);
    expect(stems()[0].terminated).toBe(true);
    worker.text({ type: 'error', message: 'x' });
    await expect(first).rejects.toBe('x');
    void client.analyse(request);
    await tick();
    expect(stems()).toHaveLength(2);
  });

  it('goes straight to the engine when the request carries vocals already', async () => {
    const { client, stems, engine } = setUp(8, 8);
    void client.analyse(JSON.stringify({ ...JSON.parse(request), vocals_a: 'UklGRg==', vocals_b: 'UklGRg==' }));
    const { request: sent } = await compareRequest(engine);
    expect(stems()).toHaveLength(0);
    expect(sent).toMatchObject({ separate_vocals: true, vocals_a: 'UklGRg==' });
  });
});
