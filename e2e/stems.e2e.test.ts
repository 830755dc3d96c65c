// Vocal separation in Chromium: pages built with the small test models
// (the real download, digest check, ONNX Runtime Web and resynthesis) and
// without any models (the comparison goes on without vocals).
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { writeTestModels } from '../tools/web/test_models.mjs';
// @ts-expect-error plain JavaScript module shared with the timing script
import { launchBrowser, openHarness, repoRoot, servePage } from './browser.mjs';

interface Progress {
  stage: unknown;
  message: string;
  pct: number;
}

type Served = { url: string; stop(): Promise<void> };
let dir: string;
let withModels: Served;
let withoutModels: Served;
let browser: { context: import('playwright-core').BrowserContext; close(): Promise<void> };

// A page folder built with the models found in `models`.
function buildPage(out: string, models: string) {
  execFileSync('node', ['tools/web/build.mjs', '--out', out, '--models', models], { cwd: repoRoot, stdio: 'ignore' });
  return out;
}

beforeAll(async () => {
  dir = mkdtempSync(path.join(tmpdir(), 'quaverly-e2e-stems-'));
  await writeTestModels(path.join(dir, 'models'));
  withModels = await servePage(buildPage(path.join(dir, 'page-models'), path.join(dir, 'models')));
  withoutModels = await servePage(buildPage(path.join(dir, 'page-bare'), path.join(dir, 'no-models')));
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
  await withModels?.stop();
  await withoutModels?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

// The demo pair compared with vocal separation asked for: the report, the
// progress records and the console's warnings.
async function separatedComparison(page: Page) {
  const warnings: string[] = [];
  page.on('console', (message) => {
    if (message.type() === 'warning') warnings.push(message.text());
  });
  const outcome = await page.evaluate(async () => {
    const q = (window as unknown as { Quaverly: { demoPair(): Promise<string>; analyse(r: string, p: (j: string) => void): Promise<string> } }).Quaverly;
    const request = { ...JSON.parse(await q.demoPair()), separate_vocals: true };
    const progress: Progress[] = [];
    const report = JSON.parse(await q.analyse(JSON.stringify(request), (p) => progress.push(JSON.parse(p))));
    return { report, progress, isolated: crossOriginIsolated };
  });
  return { ...outcome, warnings };
}

describe('vocal separation in Chromium', () => {
  it('downloads the models, separates both tracks in the first 40 % of the bar, then compares', async () => {
    // Two processors: one stem worker, track A then track B.
    const { page, workers } = await openHarness(browser, withModels, 2);
    const { report, progress, isolated, warnings } = await separatedComparison(page);
    expect(isolated).toBe(true);
    expect(report.quaverly_score_pct).toBeGreaterThan(0);
    expect(warnings).toEqual([]);
    const separation = progress.filter((p) => / \(track [AB]\)$/.test(p.message));
    const messages = separation.map((p) => p.message);
    expect(messages).toContain('Preparing the vocal separation model (track A)');
    expect(messages).toContain('Separating the vocals on this device (track A)');
    expect(messages).toContain('Separating the vocals on this device (track B)');
    expect(messages.some((m) => /^Downloading the vocal model, one time only: \d+\.\d of 0\.6 MB \(track A\)$/.test(m))).toBe(true);
    // Separation comes first and stays within 40 %; the engine's own progress follows.
    expect(progress.slice(0, separation.length)).toEqual(separation);
    expect(Math.max(...separation.map((p) => p.pct))).toBeLessThanOrEqual(40);
    expect(progress.length).toBeGreaterThan(separation.length);
    expect(progress.at(-1)!.pct).toBe(100);
    expect(workers.filter((w: { url(): string }) => w.url().includes('stem-worker_loader.js'))).toHaveLength(1);
    await page.close();
  });

  it('without models, attempts no separation and compares without vocals', async () => {
    const { page, workers } = await openHarness(browser, withoutModels);
    const { report, progress, warnings } = await separatedComparison(page);
    expect(report.quaverly_score_pct).toBeGreaterThan(0);
    expect(warnings).toEqual([]);
    expect(progress.some((p) => / \(track [AB]\)$/.test(p.message))).toBe(false);
    expect(workers.filter((w: { url(): string }) => w.url().includes('stem-worker_loader.js'))).toHaveLength(0);
    expect(await page.evaluate(() => (window as unknown as { Quaverly: { canSeparateVocals: boolean; lastVocals(): string } }).Quaverly.lastVocals())).toBe('off');
    await page.close();
  });
});
