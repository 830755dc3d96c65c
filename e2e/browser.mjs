// Chromium and the served page for browser tests and the timing script:
// the built page folder with the harness beside it, served on loopback by
// the command line, and a browser with a fresh profile kept off the network.
import { execFileSync, spawn } from 'node:child_process';
import { cp, mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
export const quaverlyBin = process.env.QUAVERLY_BIN ?? path.join(repoRoot, 'build/release/quaverly');
const pageDir = process.env.QUAVERLY_PAGE_DIR ?? path.join(repoRoot, 'build/page');

// The page folder (the built page unless another is given) and the harness,
// served by `quaverly serve --port 0`.
export async function servePage(from = pageDir) {
  const dir = await mkdtemp(path.join(tmpdir(), 'quaverly-e2e-'));
  await cp(from, dir, { recursive: true });
  await cp(path.join(repoRoot, 'e2e/harness.html'), path.join(dir, 'harness.html'));
  // The service keeps its data in a folder of its own, never in the user's home.
  const data = await mkdtemp(path.join(tmpdir(), 'quaverly-e2e-data-'));
  const server = spawn(quaverlyBin, ['serve', '--port', '0', dir], {
    stdio: ['ignore', 'pipe', 'inherit'],
    env: { ...process.env, QUAVERLY_DATA_DIR: data },
  });
  const url = await new Promise((resolve, reject) => {
    let text = '';
    server.stdout.on('data', (chunk) => {
      text += chunk.toString();
      const match = /http:\/\/127\.0\.0\.1:\d+\//.exec(text);
      if (match) resolve(match[0]);
    });
    server.on('exit', (code) => reject(new Error(`quaverly serve ended (${code}) before printing its address`)));
  });
  return {
    url,
    dir,
    stop: async () => {
      server.kill('SIGTERM');
      await rm(dir, { recursive: true, force: true });
      await rm(data, { recursive: true, force: true });
    },
  };
}

export function chromiumPath() {
  if (process.env.QUAVERLY_CHROMIUM) return process.env.QUAVERLY_CHROMIUM;
  try {
    return execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
  } catch {
    throw new Error('Chromium is not installed (Debian package chromium; scripts/setup.sh installs it)');
  }
}

export async function launchBrowser() {
  const profile = await mkdtemp(path.join(tmpdir(), 'quaverly-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath(),
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      // A generated microphone that needs no permission prompt.
      '--use-fake-device-for-media-stream',
      '--use-fake-ui-for-media-stream',
    ],
  });
  return {
    context,
    close: async () => {
      await context.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}

// A page on the harness with window.Quaverly loaded and its engine worker
// started (by a demo job). `processors`, when given, is the logical
// processor count that the page and the engine worker report: browsers let
// a test set it for the page only, so the running worker is told the same.
export async function openHarness(browser, served, processors) {
  const page = await browser.context.newPage();
  if (processors !== undefined) {
    const cdp = await browser.context.newCDPSession(page);
    await cdp.send('Emulation.setHardwareConcurrencyOverride', { hardwareConcurrency: processors });
  }
  const workers = [];
  page.on('worker', (worker) => workers.push(worker));
  await page.goto(`${served.url}harness.html`);
  await page.waitForFunction(() => window.__harnessReady === true);
  await page.evaluate(() => window.Quaverly.demoPair());
  const engine = workers.find((w) => w.url().includes('audio-worker_loader.js'));
  if (!engine) throw new Error('the engine worker did not start');
  if (processors !== undefined) {
    await engine.evaluate((n) => {
      Object.defineProperty(Object.getPrototypeOf(navigator), 'hardwareConcurrency', { get: () => n });
    }, processors);
  }
  return { page, engine, workers };
}
