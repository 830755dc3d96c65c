// The folder check in Chromium through `quaverly serve`: three generated
// files checked against a reference, whose downloaded CSV has the bytes the
// command line writes for the same files, and a folder check stopped after
// its first file.
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import type { BrowserContext, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { openApp } from './app';
// @ts-expect-error plain JavaScript module shared with the timing script
import { launchBrowser, quaverlyBin, servePage } from './browser.mjs';

let served: { url: string; stop(): Promise<void> };
let browser: { context: BrowserContext; close(): Promise<void> };
let dir: string;
let reference: string;
let folder: string;
// In sorted order, the order the command line checks them in.
let files: string[];

beforeAll(async () => {
  served = await servePage();
  browser = await launchBrowser();
  dir = mkdtempSync(path.join(tmpdir(), 'quaverly-e2e-batch-'));
  const made = path.join(dir, 'made');
  execFileSync(quaverlyBin, ['demo', 'similar', made]);
  execFileSync(quaverlyBin, ['demo', 'different', made]);
  reference = path.join(made, 'Demo_Track_A_C_Major.wav');
  // The reference's near copy, and two unrelated tracks as other formats;
  // one name needs quoting in the CSV.
  folder = path.join(dir, 'folder');
  mkdirSync(folder);
  copyFileSync(path.join(made, 'Demo_Track_B_E_Major_Transposed.wav'), path.join(folder, 'Cover take.wav'));
  const ffmpeg = (from: string, to: string) =>
    execFileSync('ffmpeg', ['-v', 'error', '-i', path.join(made, from), path.join(folder, to)]);
  ffmpeg('Demo_Distinct_A_Bells_148bpm.wav', 'Bells "née".flac');
  ffmpeg('Demo_Distinct_B_SubBass_91bpm.wav', 'SubBass.mp3');
  writeFileSync(path.join(folder, 'notes.txt'), 'not audio\n');
  files = ['Bells "née".flac', 'Cover take.wav', 'SubBass.mp3'].map((name) => path.join(folder, name));
});

afterAll(async () => {
  await browser?.close();
  await served?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

// The app on its folder panel with the reference chosen; page errors are
// collected.
async function openFolderCheck(): Promise<{ page: Page; problems: string[] }> {
  const { page, problems } = await openApp(browser.context, served.url);
  await page.getByRole('button', { name: 'Check a folder' }).click();
  const card = page.locator('.card').filter({ hasText: 'Track to check against' }).first();
  await card.locator('input[type=file]').setInputFiles(reference);
  await card.getByText(path.basename(reference)).waitFor();
  return { page, problems };
}

const status = (page: Page) => page.locator('.batch-status').innerText();
const rowCount = (page: Page) => page.locator('#batch-results tbody tr').count();

describe('the folder check in Chromium', () => {
  it('checks three files and downloads the CSV the command line writes', async () => {
    const { page, problems } = await openFolderCheck();
    await page.locator('input.batch-files-input').setInputFiles(files);
    expect(await status(page)).toBe('3 audio files ready.');
    await page.getByRole('button', { name: 'Check all 3 files' }).click();
    await expect.poll(() => status(page), { timeout: 240_000 }).toBe('Done: 3 files checked.');
    expect(await rowCount(page)).toBe(3);

    const [download] = await Promise.all([
      page.waitForEvent('download'),
      page.getByRole('button', { name: 'Download CSV' }).click(),
    ]);
    expect(download.suggestedFilename()).toBe('quaverly-folder-check.csv');
    const fromPage = readFileSync(await download.path());

    const out = path.join(dir, 'native.csv');
    execFileSync(quaverlyBin, ['batch', reference, ...files, '--csv', out], { stdio: ['ignore', 'ignore', 'pipe'] });
    expect(fromPage.toString('utf8')).toBe(readFileSync(out, 'utf8'));
    expect(fromPage.equals(readFileSync(out))).toBe(true);

    // A row opens the full comparison of its file against the reference.
    const second = path.basename(files[1]);
    await page.getByRole('button', { name: `Open the full comparison of ${second}` }).click();
    await page.getByRole('heading', { name: 'Quaverly score' }).waitFor({ timeout: 120_000 });
    expect(await page.getByRole('button', { name: 'Compare two tracks' }).getAttribute('aria-pressed')).toBe('true');
    expect(await page.locator('.theory-table tr').filter({ hasText: 'Source' }).locator('td').allInnerTexts()).toEqual([
      path.basename(reference),
      second,
    ]);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('takes the audio files of a chosen folder and stops after the first', async () => {
    const { page, problems } = await openFolderCheck();
    await page.locator('input.batch-folder-input').setInputFiles(folder);
    expect(await status(page)).toBe('3 audio files ready.');
    await page.getByRole('button', { name: 'Check all 3 files' }).click();
    expect(await status(page)).toMatch(/^Reading file 1 of 3: /);
    await page.getByRole('button', { name: 'Stop' }).click();
    await expect.poll(() => status(page), { timeout: 120_000 }).toBe('Stopped after 1 of 3 files.');
    expect(await rowCount(page)).toBe(1);
    expect(await page.getByRole('button', { name: 'Download CSV' }).count()).toBe(1);
    expect(problems).toEqual([]);
    await page.close();
  });
});
