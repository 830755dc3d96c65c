// What the result claims, in Chromium through `quaverly serve` (a page built
// without the separation models): tracks with nothing to measure, no vocal
// stem claimed, no stale result, the evaluation's own figures, and one
// direction (from A to B) for every shift and ratio.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import type { BrowserContext, Locator, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { loadDemo, openApp as openAppAt } from './app';
// @ts-expect-error plain JavaScript module shared with the timing script
import { launchBrowser, repoRoot, servePage } from './browser.mjs';

let served: { url: string; stop(): Promise<void> };
let browser: { context: BrowserContext; close(): Promise<void> };
let dir: string;

beforeAll(async () => {
  dir = mkdtempSync(path.join(tmpdir(), 'quaverly-honest-'));
  served = await servePage();
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
  await served?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

// A 16-bit mono WAV of `samples` at 22,050 Hz.
function wav(samples: Float32Array): Buffer {
  const out = Buffer.alloc(44 + samples.length * 2);
  out.write('RIFF', 0);
  out.writeUInt32LE(36 + samples.length * 2, 4);
  out.write('WAVEfmt ', 8);
  out.writeUInt32LE(16, 16);
  out.writeUInt16LE(1, 20);
  out.writeUInt16LE(1, 22);
  out.writeUInt32LE(22050, 24);
  out.writeUInt32LE(44100, 28);
  out.writeUInt16LE(2, 32);
  out.writeUInt16LE(16, 34);
  out.write('data', 36);
  out.writeUInt32LE(samples.length * 2, 40);
  samples.forEach((x, i) => out.writeInt16LE(Math.round(Math.max(-1, Math.min(1, x)) * 32767), 44 + i * 2));
  return out;
}

// `secs` seconds of short notes and chords with a click on each: varied
// enough for the shared-recording search to find its landmarks.
function notes(secs: number): Float32Array {
  let seed = 7;
  const random = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
  const pick = <T,>(list: T[]) => list[Math.floor(random() * list.length)];
  const freqs = [196, 220, 247, 262, 294, 330, 349, 392, 440, 494, 523, 587, 659, 698, 784];
  const x = new Float32Array(22050 * secs);
  for (let t = 0; t < x.length; ) {
    const length = Math.floor(22050 * pick([0.125, 0.25, 0.375, 0.5]));
    const chord = Array.from({ length: pick([1, 2, 3]) }, () => pick(freqs));
    for (let i = 0; i < length && t + i < x.length; i++) {
      const env = Math.exp((-3 * i) / length);
      for (const f of chord) x[t + i] += 0.15 * env * Math.sin((2 * Math.PI * f * i) / 22050);
      if (i < 300) x[t + i] += 0.18 * (random() * 2 - 1) * Math.exp(-i / 60);
    }
    t += length;
  }
  return x;
}

const file = (name: string, bytes: Buffer) => {
  const at = path.join(dir, name);
  writeFileSync(at, bytes);
  return at;
};

const openApp = () => openAppAt(browser.context, served.url);

const card = (page: Page, side: 'a' | 'b'): Locator => page.locator(`.track-input.accent-track-${side}`);

async function choose(page: Page, side: 'a' | 'b', at: string) {
  const c = card(page, side);
  const remove = c.getByRole('button', { name: /Remove track/ });
  if (await remove.count()) await remove.click();
  await c.locator('input[type=file]').setInputFiles(at);
  await c.getByText(path.basename(at)).waitFor();
}

async function analyse(page: Page, done: string) {
  await page.getByRole('button', { name: 'Analyse tracks' }).click();
  await page.getByRole('heading', { name: done }).first().waitFor({ timeout: 120_000 });
}

const cells = async (page: Page, row: string) =>
  page.locator('.theory-table tr').filter({ has: page.getByRole('rowheader', { name: row, exact: true }) }).locator('td').allInnerTexts();

describe('what the result claims, in Chromium', () => {
  it('refuses a silent track when it is chosen, and reports a 1-second one as too short, with "–" for its measurements', async () => {
    const { page, problems } = await openApp();
    const silent = file('silent.wav', wav(new Float32Array(22050 * 10)));
    const second = file('one-second.wav', wav(Float32Array.from({ length: 22050 }, (_, i) => 0.4 * Math.sin((2 * Math.PI * 440 * i) / 22050))));
    await loadDemo(page);

    await card(page, 'b').getByRole('button', { name: /Remove track/ }).click();
    await card(page, 'b').locator('input[type=file]').setInputFiles(silent);
    await card(page, 'b').getByText('silent.wav: This file is silent: there is no music in it to compare. Choose another file.').waitFor();
    await page.getByRole('button', { name: 'Analyse tracks' }).click();
    await page.locator('.error-banner').getByText('Add track B first, then press Analyse tracks.').waitFor();

    await choose(page, 'b', second);
    await card(page, 'b').getByText(/^Local file: WAV · 0:01 \(too short to compare: at least 6 seconds are needed\)$/).waitFor();
    await analyse(page, 'Nothing to compare');
    expect(await page.getByText(/^Track B is too short to measure: it lasts 1\.0 seconds, and a comparison needs at least 6/).count()).toBe(1);
    expect(await cells(page, 'Key')).toEqual([expect.stringMatching(/Major|Minor/), '–']);
    expect(await cells(page, 'Tempo')).toEqual([expect.stringMatching(/BPM/), '–']);
    expect(await cells(page, 'Brightness profile')).toEqual([expect.any(String), '–']);
    expect(await cells(page, 'Duration')).toEqual([expect.stringMatching(/^\d+:\d\d$/), '0:01']);
    expect(await page.locator('.hero-score-card').count()).toBe(0);
    expect(await page.locator('.results-area').innerText()).not.toMatch(/0 Hz/);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('asks for no separation and names no stem without the models; a removed track takes its result along', async () => {
    const { page, problems, requests } = await openApp();
    await loadDemo(page);
    await analyse(page, 'Measurements');
    const result = await page.locator('.results-area').innerText();
    expect(result).toMatch(/Quaverly score/);
    expect(result).not.toMatch(/stem|vocal/i);
    expect(requests.filter((url) => /stem-worker|\.onnx|ort-wasm/.test(url))).toEqual([]);

    await card(page, 'b').getByRole('button', { name: /Remove track/ }).click();
    await expect.poll(() => page.locator('.results-dashboard').count()).toBe(0);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('gives the figures of docs/accuracy.md on the help page', async () => {
    // Read here on its own, not through the page build's reader.
    const doc = readFileSync(path.join(repoRoot, 'docs/accuracy.md'), 'utf8');
    const row = (name: string) => new RegExp(`^\\| ${name} \\| (\\d+) \\| ([\\d.]+) \\| ([\\d.]+) \\| [\\d.]+ \\| ([\\d.–]+) \\|`, 'm').exec(doc)!;
    const [, unrelatedPairs, unrelatedMedian, unrelated97] = row('unrelated');
    const [, coverPairs, coverMedian, , coverAuc] = row('cover');
    const [, samplePairs, sampleMedian, , sampleAuc] = row('sample');
    const found = /Samples found[^*]*\*\*(\d+) of (\d+)\*\*/.exec(doc)!;
    const revision = /\(revision ([0-9a-f]+)\)/.exec(doc)![1];

    const { page } = await openApp();
    await page.goto(`${served.url}#help`);
    await page.getByRole('heading', { name: 'How Quaverly works' }).waitFor();
    const text = await page.locator('.static-page').innerText();
    for (const figure of [
      `revision ${revision}`,
      `Unrelated pairs (${unrelatedPairs}): half score under ${unrelatedMedian}% and 97 in 100 under ${unrelated97}%`,
      `(${coverPairs}): median ${coverMedian}%`,
      `(${samplePairs}): median ${sampleMedian}%`,
      `covers ${coverAuc}`,
      `samples ${sampleAuc}`,
      `${found[1]} of ${found[2]} samples`,
    ]) {
      expect(text).toContain(figure);
    }
    await page.close();
  });

  // B a sped-up copy of A (pitch with it) and B a slowed-down one: the
  // change must read the same way (from A to B) in the banner, the summary
  // and the tempo row.
  it.each([
    ['up', 1.06],
    ['down', 0.94],
  ])('reads a pair shifted %s the same way in every place', async (_, speed) => {
    const { page, problems } = await openApp();
    const a = file('notes.wav', wav(notes(40)));
    const b = path.join(dir, `speed-${speed}.wav`);
    execFileSync('sox', [a, b, 'speed', String(speed)]);
    await choose(page, 'a', a);
    await choose(page, 'b', b);
    await analyse(page, 'Measurements');
    const banner = await page.locator('.shared-recording-banner').innerText();
    const [, bannerSpeed, bannerSemitones] = /played at ([\d.]+)x speed, ([-+][\d.]+) semitones/.exec(banner)!;
    const summary = await page.locator('.narrative-row').first().innerText();
    expect(summary).toContain(`played at ${bannerSpeed}x speed and shifted ${bannerSemitones} semitones`);
    const [, tempoRatio] = /\(([\d.]+)x track A's tempo\)/.exec((await cells(page, 'Tempo'))[1])!;
    // Every figure goes the way B was changed.
    for (const ratio of [Number(bannerSpeed), Number(tempoRatio)]) expect(Math.sign(ratio - 1)).toBe(Math.sign(speed - 1));
    expect(Math.sign(Number(bannerSemitones))).toBe(Math.sign(speed - 1));
    const key = (await cells(page, 'Relative transposition'))[0];
    expect(key).toMatch(speed > 1 ? /^Track B is 1 semitone higher/ : /^Track B is 1 semitone lower/);
    const wheel = await page.locator('.chart-wheel figcaption').innerText();
    expect(wheel).toBe(`Notes used (B ${speed > 1 ? '+' : '−'}1 semitone from A)`);
    expect(Math.abs(Number(bannerSpeed) - speed)).toBeLessThan(0.02);
    expect(problems).toEqual([]);
    await page.close();
  });
});
