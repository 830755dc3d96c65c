#!/usr/bin/env node
// Times comparisons in Chromium through window.Quaverly, warm (the engine
// worker already started), beside the native `quaverly compare` of the same
// files in the same run: the pairs of songs.mjs, with the processor count
// the page reports set to 2 (no helpers) and 3 (two helpers). Also prints
// the engine worker's own overhead: decoding the base64 sources and moving
// records and samples between workers.
//
//   node audio-worker/bench/browser_bench.mjs [--runs N] [--quick]
//
// Needs the release build and the page (scripts/page-build.sh). --quick:
// one run of the demo pair only, to keep the script working.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { parseArgs } from 'node:util';

import { launchBrowser, openHarness, quaverlyBin, servePage } from '../../e2e/browser.mjs';
import { benchPairs } from './songs.mjs';

const { values: opts } = parseArgs({
  options: { runs: { type: 'string', default: '3' }, quick: { type: 'boolean', default: false } },
});
const runs = opts.quick ? 1 : Number(opts.runs);
const work = mkdtempSync(path.join(os.tmpdir(), 'quaverly-browser-bench-'));

const request = (a, b) =>
  JSON.stringify({
    track_a: { type: 'FileUpload', data: { name: path.basename(a), bytes_b64: readFileSync(a).toString('base64') } },
    track_b: { type: 'FileUpload', data: { name: path.basename(b), bytes_b64: readFileSync(b).toString('base64') } },
    separate_vocals: false,
    vocals_a: null,
    vocals_b: null,
  });

const median = (xs) => [...xs].sort((x, y) => x - y)[Math.floor(xs.length / 2)];

// `extra` adds options: with --clips the command also makes the transposed
// clips, which the browser always makes (the "audio" message carries five).
function nativeMs(a, b, extra = []) {
  const times = [];
  for (let i = 0; i < runs; i++) {
    const t = performance.now();
    execFileSync(quaverlyBin, ['compare', a, b, '--json', ...extra]);
    times.push(performance.now() - t);
  }
  return median(times);
}

async function browserRuns(page, engineWorker, req) {
  const times = [];
  const overhead = [];
  for (let i = 0; i < runs; i++) {
    times.push(
      await page.evaluate(async (r) => {
        const t = performance.now();
        await window.Quaverly.analyse(r);
        return performance.now() - t;
      }, req),
    );
    overhead.push(await engineWorker.evaluate(() => self.__QUAVERLY_TIMINGS__));
  }
  return { ms: median(times), overhead: overhead.at(-1) };
}

const pairs = benchPairs(work, !opts.quick);

const served = await servePage();
const browser = await launchBrowser();
try {
  console.log(`${runs} run(s) each, medians; machine: ${os.cpus().length} logical processors`);
  for (const [name, a, b] of pairs) {
    const req = request(a, b);
    const native = nativeMs(a, b);
    const clipsDir = path.join(work, 'clips');
    const nativeClips = nativeMs(a, b, ['--clips', clipsDir]);
    rmSync(clipsDir, { recursive: true, force: true });
    console.log(
      `${name}: native quaverly compare ${native.toFixed(0)} ms; with --clips (the same five clips as the browser) ` +
        `${nativeClips.toFixed(0)} ms`,
    );
    for (const processors of [2, 3]) {
      const { page, engine } = await openHarness(browser, served, processors);
      await page.evaluate(async () => window.Quaverly.analyse(await window.Quaverly.demoPair()));
      const { ms, overhead } = await browserRuns(page, engine, req);
      const moved = overhead.sources_ms + overhead.moving_ms;
      console.log(
        `  Chromium, ${processors} processors reported (${overhead.helpers} helpers): ${ms.toFixed(0)} ms, ` +
          `${(ms / native).toFixed(2)}x native (${(ms / nativeClips).toFixed(2)}x with --clips); base64 ${overhead.sources_ms.toFixed(1)} ms + moving ${overhead.moving_ms.toFixed(1)} ms ` +
          `= ${((100 * moved) / overhead.total_ms).toFixed(1)} % of the worker's ${overhead.total_ms.toFixed(0)} ms`,
      );
      const steps = ['ready_ms', 'tracks_ms', 'plan_ms', 'jobs_ms', 'finish_ms'];
      console.log(`    steps (last run): ${steps.map((k) => `${k.replace('_ms', '')} ${overhead[k].toFixed(0)}`).join(', ')} ms`);
      await page.close();
    }
  }
} finally {
  await browser.close();
  await served.stop();
  rmSync(work, { recursive: true, force: true });
}
