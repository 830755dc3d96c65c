#!/usr/bin/env node
// Where a comparison's time goes in Chromium, function by function: the
// engine worker's code runs the comparison of the two 4-minute songs (no
// helpers) on a page's main thread under the DevTools profiler, which sees
// the page but not its workers. Judge WebAssembly changes here rather than
// under Node, whose older V8 compiles vector code differently.
//
//   QUAVERLY_WASM_PROFILE=1 scripts/wasm-build.sh --target quaverly_engine
//   node audio-worker/bench/chromium_profile.mjs [--runs N] [--top N] [--module DIR] [--save FILE] [--callers REGEX]
//
// The first command builds the engine module with its function names
// (build/wasm-prof); --module takes another folder holding
// quaverly_engine.mjs and .wasm (then the profile shows numbered functions
// unless that build kept its names). --save writes the raw profile, which
// Chromium's DevTools open. --callers lists, for the functions whose names
// match, their self time by calling function.
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { copyFile, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { parseArgs } from 'node:util';
import { build } from 'vite';

import { launchBrowser, repoRoot, servePage } from '../../e2e/browser.mjs';
import { benchPairs } from './songs.mjs';

const { values: opts } = parseArgs({
  options: {
    runs: { type: 'string', default: '2' },
    top: { type: 'string', default: '30' },
    module: { type: 'string', default: path.join(repoRoot, 'build/wasm-prof/audio-worker') },
    save: { type: 'string' },
    callers: { type: 'string' },
  },
});
const runs = Number(opts.runs);
for (const ext of ['mjs', 'wasm']) {
  if (!existsSync(path.join(opts.module, `quaverly_engine.${ext}`))) {
    throw new Error(`no quaverly_engine.${ext} in ${opts.module}: run QUAVERLY_WASM_PROFILE=1 scripts/wasm-build.sh --target quaverly_engine`);
  }
}

const work = mkdtempSync(path.join(os.tmpdir(), 'quaverly-chromium-profile-'));
const site = path.join(work, 'site');

// The worker's classes for a page: the comparison runs as the engine worker
// runs it, with a host that keeps the report and makes no helpers.
const entry = path.join(work, 'entry.ts');
await writeFile(
  entry,
  `import { Engine, type EngineModuleExports } from ${JSON.stringify(path.join(repoRoot, 'audio-worker/web/engine_module'))};
import { EngineWorker } from ${JSON.stringify(path.join(repoRoot, 'audio-worker/web/engine_worker'))};
import { encodeBase64 } from ${JSON.stringify(path.join(repoRoot, 'shared-ts/base64'))};

export async function prepare(create: () => Promise<EngineModuleExports>, a: string, b: string) {
  const engine = new Engine(await create());
  const source = async (name: string) => ({
    type: 'FileUpload',
    data: { name, bytes_b64: encodeBase64(new Uint8Array(await (await fetch(name)).arrayBuffer())) },
  });
  const message = JSON.stringify({
    type: 'compare',
    request: { track_a: await source(a), track_b: await source(b), separate_vocals: false, vocals_a: null, vocals_b: null },
  });
  let done: (type: string) => void = () => undefined;
  const worker = new EngineWorker(engine, {
    post: (m) => {
      const type = typeof m === 'string' ? JSON.parse(m).type : (m as { type?: string }).type;
      if (type === 'report' || type === 'error') done(type);
    },
    fetch: (url) => fetch(url),
    baseUrl: location.href,
    logicalProcessors: () => 2,
    createHelper: () => {
      throw new Error('no helpers here');
    },
    warn: (text) => console.warn(text),
  });
  worker.announce();
  // One comparison; resolves to its wall time in milliseconds.
  return async () => {
    const t = performance.now();
    const type = await new Promise<string>((resolve) => {
      done = resolve;
      worker.handle(message);
    });
    if (type !== 'report') throw new Error('the comparison failed');
    return performance.now() - t;
  };
}
`,
);
await build({
  configFile: false,
  logLevel: 'warn',
  root: repoRoot,
  build: {
    outDir: site,
    emptyOutDir: false,
    target: 'es2022',
    minify: false,
    lib: { entry, formats: ['es'], fileName: () => 'profile_entry.js' },
  },
});

const pair = benchPairs(work, true).at(-1);
for (const [from, to] of [
  [path.join(opts.module, 'quaverly_engine.mjs'), 'quaverly_engine.mjs'],
  [path.join(opts.module, 'quaverly_engine.wasm'), 'quaverly_engine.wasm'],
  [path.join(repoRoot, 'assets/cohort.bin'), 'cohort.bin'],
  [pair[1], 'a.mp3'],
  [pair[2], 'b.mp3'],
]) {
  await copyFile(from, path.join(site, to));
}
await writeFile(
  path.join(site, 'profile.html'),
  `<!doctype html><meta charset="utf-8"><title>profile</title>
<script type="module">
  import create from './quaverly_engine.mjs';
  import { prepare } from './profile_entry.js';
  window.compareOnce = await prepare(create, 'a.mp3', 'b.mp3');
</script>
`,
);

// Self time summed by a key of each sample's node (null skips the sample),
// largest first.
function timesBy(profile, key) {
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  const parent = new Map();
  for (const n of profile.nodes) for (const c of n.children ?? []) parent.set(c, n.id);
  const name = (id) => byId.get(id)?.callFrame.functionName || '(anonymous)';
  const totals = new Map();
  profile.samples.forEach((id, i) => {
    const k = key(id, name, parent);
    if (k !== null) totals.set(k, (totals.get(k) ?? 0) + profile.timeDeltas[i] / 1000);
  });
  return [...totals].sort((x, y) => y[1] - x[1]);
}

// Self time per function name.
const selfTimes = (profile) => timesBy(profile, (id, name) => name(id));

// Self time of the functions matching `pattern`, by caller.
const callerTimes = (profile, pattern) =>
  timesBy(profile, (id, name, parent) =>
    pattern.test(name(id))
      ? `${name(id).slice(0, 50)}  <-  ${parent.has(id) ? name(parent.get(id)).slice(0, 70) : '(root)'}`
      : null,
  );

const served = await servePage(site);
const browser = await launchBrowser();
try {
  const page = await browser.context.newPage();
  await page.goto(`${served.url}profile.html`);
  await page.waitForFunction(() => typeof window.compareOnce === 'function');
  const warm = await page.evaluate(() => window.compareOnce());
  const cdp = await browser.context.newCDPSession(page);
  await cdp.send('Profiler.enable');
  await cdp.send('Profiler.setSamplingInterval', { interval: 200 });
  await cdp.send('Profiler.start');
  const times = [];
  for (let i = 0; i < runs; i++) times.push(await page.evaluate(() => window.compareOnce()));
  const { profile } = await cdp.send('Profiler.stop');
  if (opts.save) writeFileSync(opts.save, JSON.stringify(profile));
  console.log(`${pair[0]}, no helpers, on the page's thread: warm-up ${warm.toFixed(0)} ms, then ${times.map((t) => t.toFixed(0)).join(', ')} ms (profiled)`);
  const rows = selfTimes(profile);
  const total = rows.reduce((sum, [, ms]) => sum + ms, 0);
  console.log('self time per comparison:');
  for (const [name, ms] of rows.slice(0, Number(opts.top))) {
    console.log(`${((100 * ms) / total).toFixed(1).padStart(5)} % ${(ms / runs).toFixed(0).padStart(6)} ms  ${name.slice(0, 100)}`);
  }
  if (opts.callers) {
    console.log(`callers of /${opts.callers}/, self time per comparison:`);
    for (const [key, ms] of callerTimes(profile, new RegExp(opts.callers)).slice(0, Number(opts.top))) {
      console.log(`${(ms / runs).toFixed(0).padStart(6)} ms  ${key}`);
    }
  }
} finally {
  await browser.close();
  await served.stop();
  rmSync(work, { recursive: true, force: true });
}
