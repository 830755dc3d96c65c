// The engine in a real browser through window.Quaverly: the demo pair, a
// comparison equal to the command line's, clips as WAV files, one job at a
// time, a crashed worker, and the helper pool.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
// @ts-expect-error plain JavaScript module shared with the timing script
import { launchBrowser, openHarness, quaverlyBin, servePage } from './browser.mjs';

type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
interface Progress {
  stage: Json;
  message: string;
  pct: number;
}

let served: { url: string; stop(): Promise<void> };
let browser: { context: import('playwright-core').BrowserContext; close(): Promise<void> };
let files: { dir: string; a: string; b: string; request: string };

beforeAll(async () => {
  served = await servePage();
  browser = await launchBrowser();
  const dir = mkdtempSync(path.join(tmpdir(), 'quaverly-e2e-files-'));
  execFileSync(quaverlyBin, ['demo', 'similar', dir]);
  const a = path.join(dir, 'Demo_Track_A_C_Major.wav');
  const b = path.join(dir, 'Demo_Track_B_E_Major_Transposed.wav');
  const source = (file: string) => ({
    type: 'FileUpload',
    data: { name: path.basename(file), bytes_b64: readFileSync(file).toString('base64') },
  });
  const request = JSON.stringify({ track_a: source(a), track_b: source(b), separate_vocals: false, vocals_a: null, vocals_b: null });
  files = { dir, a, b, request };
});

afterAll(async () => {
  await browser?.close();
  await served?.stop();
  if (files) rmSync(files.dir, { recursive: true, force: true });
});

// Runs one comparison in the page; the report and the progress records.
function analyse(page: Page, request: string): Promise<{ report: Json; progress: Progress[] }> {
  return page.evaluate(async (req: string) => {
    const q = (window as unknown as { Quaverly: { analyse(r: string, p: (j: string) => void): Promise<string> } }).Quaverly;
    const progress: Progress[] = [];
    const report = JSON.parse(await q.analyse(req, (p) => progress.push(JSON.parse(p))));
    return { report, progress };
  }, request);
}

// Numbers within 0.01 (the heat map's bytes, rounded from floats, within
// 1), everything else equal; the paths that differ.
function differences(x: Json, y: Json, at = ''): string[] {
  if (typeof x === 'number' && typeof y === 'number') {
    const tolerance = at.startsWith('.visual.map[') ? 1 : 0.01;
    return Math.abs(x - y) <= tolerance ? [] : [`${at}: ${x} vs ${y}`];
  }
  if (Array.isArray(x) && Array.isArray(y)) {
    if (x.length !== y.length) return [`${at}: ${x.length} items vs ${y.length}`];
    return x.flatMap((v, i) => differences(v, y[i], `${at}[${i}]`));
  }
  if (x && y && typeof x === 'object' && typeof y === 'object' && !Array.isArray(x) && !Array.isArray(y)) {
    const keys = new Set([...Object.keys(x), ...Object.keys(y)]);
    return [...keys].flatMap((k) => differences(x[k] ?? null, y[k] ?? null, `${at}.${k}`));
  }
  return x === y ? [] : [`${at}: ${JSON.stringify(x)} vs ${JSON.stringify(y)}`];
}

describe('the engine in Chromium', () => {
  it('makes the demo pair and compares it, with progress in order', async () => {
    const { page } = await openHarness(browser, served);
    const { report, progress } = await page.evaluate(async () => {
      const q = (window as unknown as { Quaverly: { demoPair(p?: string): Promise<string>; analyse(r: string, p: (j: string) => void): Promise<string> } }).Quaverly;
      const request = await q.demoPair();
      const progress: Progress[] = [];
      const report = JSON.parse(await q.analyse(request, (p) => progress.push(JSON.parse(p))));
      return { report, progress };
    });
    expect((report as { quaverly_score_pct: number }).quaverly_score_pct).toBeGreaterThan(50);
    expect(progress[0].pct).toBe(10);
    expect(progress.at(-1)!.pct).toBe(100);
    for (let i = 1; i < progress.length; i++) expect(progress[i].pct).toBeGreaterThanOrEqual(progress[i - 1].pct);
    await page.close();
  });

  it('gives the report of the command line for the same two files', async () => {
    const native = JSON.parse(execFileSync(quaverlyBin, ['compare', files.a, files.b, '--json'], { encoding: 'utf8' }));
    const { page } = await openHarness(browser, served);
    const { report } = await analyse(page, files.request);
    expect(differences(report, native)).toEqual([]);
    await page.close();
  });

  it('hands over the clips as WAV files and refuses a second job while one runs', async () => {
    const { page } = await openHarness(browser, served);
    const outcome = await page.evaluate(async (req: string) => {
      type Q = {
        analyse(r: string): Promise<string>;
        loadWindowClips(i: number): Promise<string>;
        overlapAudioUrl(k: string): Promise<string>;
        clipEnvelopes: { a: Float32Array | null } | null;
      };
      const q = (window as unknown as { Quaverly: Q }).Quaverly;
      const running = q.analyse(req);
      const refused = await q.analyse(req).then(() => 'ran', (e: string) => e);
      await running;
      const heads: string[] = [];
      for (const key of ['a', 'b', 'b_transposed', 'a_mid', 'b_mid']) {
        const bytes = new Uint8Array(await (await fetch(await q.overlapAudioUrl(key))).arrayBuffer());
        heads.push(String.fromCharCode(...bytes.slice(0, 4)) + String.fromCharCode(...bytes.slice(8, 12)));
      }
      const before = await q.overlapAudioUrl('a');
      const clips = await q.loadWindowClips(0);
      const after = await q.overlapAudioUrl('a');
      return { refused, heads, clips, replaced: before !== after, columns: q.clipEnvelopes?.a?.length ?? 0 };
    }, files.request);
    expect(outcome.refused).toBe('An analysis is already running.');
    expect(outcome.heads).toEqual(Array(5).fill('RIFFWAVE'));
    expect(outcome.clips).toBe('0');
    expect(outcome.replaced).toBe(true);
    expect(outcome.columns).toBe(1200);
    await page.close();
  });

  it('spreads the work over helpers when the device reports more processors, with the same report', async () => {
    const { page, workers } = await openHarness(browser, served, 3);
    const { report, progress } = await analyse(page, files.request);
    const { page: alone } = await openHarness(browser, served);
    const { report: single } = await analyse(alone, files.request);
    expect(differences(report, single)).toEqual([]);
    expect(progress[0].message).toBe('Decoding and measuring both tracks at the same time, on this device...');
    expect(workers.filter((w: { url(): string }) => w.url().includes('audio-worker_loader.js')).length).toBe(3);
    await page.close();
    await alone.close();
  });

  it('reports a worker that dies mid-job, and the next job starts a fresh one', async () => {
    const { page, engine, workers } = await openHarness(browser, served, 3);
    const failed = page.evaluate(async (req: string) => {
      const q = (window as unknown as { Quaverly: { analyse(r: string, p: (j: string) => void): Promise<string> } }).Quaverly;
      return q.analyse(req, () => undefined).then(() => 'finished', (e: string) => e);
    }, files.request);
    // Once the engine worker has helpers it waits for them, so it can take
    // the blow mid-job.
    await expect.poll(() => workers.length, { timeout: 60_000 }).toBeGreaterThanOrEqual(2);
    await engine.evaluate(() => setTimeout(() => {
      throw new Error('killed by the test');
    }));
    expect(await failed).toBe('The analysis engine stopped unexpectedly. Reload the page and try again.');
    const demo = await page.evaluate(() =>
      (window as unknown as { Quaverly: { demoPair(p: string): Promise<string> } }).Quaverly.demoPair('different'),
    );
    expect(JSON.parse(demo).track_a.data.name).toBe('Demo_Distinct_A_Bells_148bpm.wav');
    await page.close();
  });
});
