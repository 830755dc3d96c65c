#!/usr/bin/env node
// The page's weight and first paint: the gzipped size of the page's own
// scripts and style sheet (not the engine's WebAssembly, not the fonts),
// the time to the splash's first paint on loopback through `quaverly
// serve`, and the layout shift while a demo comparison runs and its result
// arrives. Medians of --runs loads (5 by default).
//
//   node tools/web/page_bench.mjs [--runs N]
//
// Needs the page (scripts/page-build.sh) and the release build.
import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { parseArgs } from 'node:util';
import { gzipSync } from 'node:zlib';

import { launchBrowser, servePage } from '../../e2e/browser.mjs';

const { values: opts } = parseArgs({ options: { runs: { type: 'string', default: '5' } } });
const runs = Number(opts.runs);
const median = (xs) => [...xs].sort((x, y) => x - y)[Math.floor(xs.length / 2)];

const served = await servePage();
const browser = await launchBrowser();
try {
  const sizes = readdirSync(served.dir)
    .filter((name) => /\.(js|css|html)$/.test(name) && name !== 'harness.html')
    .map((name) => {
      const bytes = readFileSync(path.join(served.dir, name));
      return { name, raw: bytes.length, gz: gzipSync(bytes, { level: 9 }).length };
    });
  // The engine module's glue loads with the worker, not with the page.
  const own = sizes.filter((s) => s.name !== 'audio-worker.js' && s.name !== 'harness.html');
  for (const s of sizes) console.log(`${s.name}: ${(s.raw / 1024).toFixed(1)} KB, ${(s.gz / 1024).toFixed(1)} KB gzipped`);
  console.log(`page's own scripts, style sheet and document: ${(own.reduce((t, s) => t + s.gz, 0) / 1024).toFixed(1)} KB gzipped`);

  const paints = [];
  const ready = [];
  for (let i = 0; i < runs; i++) {
    const page = await browser.context.newPage();
    const started = Date.now();
    await page.goto(served.url);
    await page.waitForSelector('#boot-splash', { state: 'detached' });
    ready.push(Date.now() - started);
    paints.push(await page.evaluate(() => performance.getEntriesByName('first-contentful-paint')[0]?.startTime ?? NaN));
    await page.close();
  }
  console.log(`splash first contentful paint: ${median(paints).toFixed(0)} ms; app in place of the splash: ${median(ready)} ms (median of ${runs})`);

  const page = await browser.context.newPage();
  await page.goto(served.url);
  await page.waitForSelector('#boot-splash', { state: 'detached' });
  await page.evaluate(() => {
    window.__shift = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) if (!e.hadRecentInput) window.__shift.push(e.value);
    }).observe({ type: 'layout-shift' });
  });
  await page.getByRole('button', { name: 'Load similar demo pair' }).click();
  await page.getByText('Demo_Track_B_E_Major_Transposed.wav').first().waitFor();
  await page.getByRole('button', { name: 'Analyse tracks' }).click();
  await page.locator('.hero-score-card').first().waitFor({ timeout: 60_000 });
  await page.waitForTimeout(1000);
  const shifts = await page.evaluate(() => window.__shift);
  console.log(`layout shift from Analyse to the result: ${shifts.reduce((t, x) => t + x, 0).toFixed(4)} (${shifts.length} shifts)`);
  await page.close();
} finally {
  await browser.close();
  await served.stop();
}
