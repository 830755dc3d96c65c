// The page as a person uses it, in Chromium through `quaverly serve`: the
// demo pair analysed into a result, a failed comparison's message, the help
// page, the theme across reloads, keyboard use and an accessibility scan.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import type { BrowserContext, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { loadDemo, openApp as openAppAt } from './app';
import { seriousViolations } from './axe';
// @ts-expect-error plain JavaScript module shared with the timing script
import { launchBrowser, servePage } from './browser.mjs';

let served: { url: string; stop(): Promise<void> };
let browser: { context: BrowserContext; close(): Promise<void> };

beforeAll(async () => {
  served = await servePage();
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
  await served?.stop();
});

const openApp = (hash = '') => openAppAt(browser.context, `${served.url}${hash}`);

describe('the page in Chromium', () => {
  it('starts without the splash, analyses the demo pair and shows the result', async () => {
    const { page, problems } = await openApp();
    expect(await page.locator('#boot-splash').count()).toBe(0);
    expect(await seriousViolations(page)).toEqual([]);
    await loadDemo(page);
    // Layout shifts not caused by a click: the result must not push the page about.
    await page.evaluate(() => {
      const shifts: number[] = [];
      (window as unknown as { __shifts: number[] }).__shifts = shifts;
      new PerformanceObserver((list) => {
        for (const e of list.getEntries() as unknown as { value: number; hadRecentInput: boolean }[]) {
          if (!e.hadRecentInput) shifts.push(e.value);
        }
      }).observe({ type: 'layout-shift' });
    });
    await page.getByRole('button', { name: 'Analyse tracks' }).click();
    await expect.poll(() => page.getByText('Analysing on this device').count()).toBeGreaterThan(0);
    await page.getByRole('heading', { name: 'Measurements' }).waitFor({ timeout: 60_000 });
    const text = await page.locator('body').innerText();
    expect(text).toMatch(/Quaverly score[\s\S]*\d+(\.\d)?\s*%/);
    // The verdict the engine gave, as it gave it.
    const verdict = await page.evaluate(() => document.querySelector('.verdict-pill')?.textContent ?? '');
    expect(verdict.trim().length).toBeGreaterThan(0);
    for (const card of ['Harmony and chords', 'Melody', 'Sound and production', 'Rhythm and drum pattern', 'Summary']) {
      expect(text).toContain(card);
    }

    // The listening panel over the clips of the best passage, and the charts.
    const panel = page.locator('.overlap-player-card');
    await panel.getByRole('heading', { name: 'Listen side by side' }).waitFor();
    expect(await panel.locator('.candidate-window-chip').count()).toBeGreaterThan(0);
    expect(await panel.getByRole('slider', { name: /Crossfader/ }).count()).toBe(1);
    // Painted pixels of each canvas; for the waveform, those above and below
    // its middle line, away from the playhead at the left edge.
    const painted = () =>
      page.evaluate(() =>
        ['#waveform-transient-canvas', '.chroma-radar', '.dtw-heatmap', '.mfcc-contour'].map((selector) => {
          const canvas = document.querySelector<HTMLCanvasElement>(selector);
          const ctx = canvas?.getContext('2d');
          if (!canvas || !ctx || canvas.width === 0) return { above: 0, below: 0, colours: 0 };
          const { data, width, height } = ctx.getImageData(0, 0, canvas.width, canvas.height);
          const colours = new Set<number>();
          let above = 0;
          let below = 0;
          for (let y = 0; y < height; y++) {
            for (let x = 8; x < width; x++) {
              const i = (y * width + x) * 4;
              if (data[i + 3] === 0) continue;
              colours.add((data[i] << 16) | (data[i + 1] << 8) | data[i + 2]);
              if (y < height / 2 - 3) above++;
              else if (y > height / 2 + 3) below++;
            }
          }
          return { above, below, colours: colours.size };
        }),
      );
    await expect
      .poll(async () => (await painted()).map((c) => c.above > 0 && c.below > 0))
      .toEqual([true, true, true, true]);
    const [, wheel, map, contour] = await painted();
    // The alignment map shades its cells from real values, not one flat fill.
    expect(map.colours).toBeGreaterThan(10);
    expect(wheel.colours).toBeGreaterThan(2);
    expect(contour.colours).toBeGreaterThan(1);
    expect(await page.locator('.tone-colour-chart').count()).toBe(2);
    const shift = await page.evaluate(() => (window as unknown as { __shifts: number[] }).__shifts.reduce((t, x) => t + x, 0));
    expect(shift).toBeLessThan(0.01);

    await panel.getByRole('button', { name: 'Play overlap' }).click();
    await panel.getByRole('button', { name: 'Pause replay' }).waitFor();
    await panel.getByRole('button', { name: 'Original keys' }).click();
    await panel.getByRole('button', { name: 'Polarity null test' }).click();
    await panel.getByRole('button', { name: 'Pause replay' }).click();
    await panel.getByRole('button', { name: 'Play overlap' }).waitFor();

    expect(await seriousViolations(page)).toEqual([]);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('refuses a file that is not audio when it is chosen, and shows the engine\'s own message for a damaged one', async () => {
    const dir = mkdtempSync(path.join(tmpdir(), 'quaverly-page-'));
    const notes = path.join(dir, 'notes.txt');
    writeFileSync(notes, 'these are words, not music\n'.repeat(20));
    const { page } = await openApp();
    await loadDemo(page);
    const cardB = page.locator('.track-input.accent-track-b');
    await cardB.getByRole('button', { name: /Remove track/ }).click();
    await cardB.locator('input[type=file]').setInputFiles(notes);
    await cardB.getByText(/^notes\.txt: This file isn't audio Quaverly can read\./).waitFor();
    // An M4A cut short passes for one until the engine opens it.
    const whole = path.join(dir, 'whole.m4a');
    const cut = path.join(dir, 'cut.m4a');
    execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'sine=frequency=440:duration=10', '-c:a', 'aac', whole]);
    writeFileSync(cut, readFileSync(whole).subarray(0, 20_000));
    await cardB.locator('input[type=file]').setInputFiles(cut);
    await cardB.getByText(/^Local file: M4A/).waitFor();
    await page.getByRole('button', { name: 'Analyse tracks' }).click();
    const banner = page.locator('.error-banner');
    await banner.waitFor({ timeout: 60_000 });
    expect(await banner.innerText()).toMatch(/Track B couldn't be read\. It may not be an audio file.*Details: /s);
    rmSync(dir, { recursive: true, force: true });
    await page.close();
  });

  it('opens the help page from the address and returns', async () => {
    const { page } = await openApp('#help');
    await page.getByRole('heading', { name: 'How Quaverly works' }).waitFor();
    await page.getByRole('button', { name: 'Return to Quaverly' }).click();
    await page.getByRole('heading', { name: 'Compare two recordings' }).waitFor();
    await page.close();
  });

  it('keeps the dark theme across reloads, with accessible dialogs', async () => {
    const { page } = await openApp();
    await page.getByRole('button', { name: 'Settings' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.waitFor();
    expect(await seriousViolations(page)).toEqual([]);
    await dialog.getByRole('button', { name: 'Dark' }).click();
    await dialog.getByRole('button', { name: 'Done' }).click();
    await page.reload();
    await page.waitForSelector('#boot-splash', { state: 'detached' });
    expect(await page.evaluate(() => document.documentElement.getAttribute('data-theme'))).toBe('dark');
    await page.getByRole('button', { name: 'About' }).click();
    await page.getByRole('dialog').waitFor();
    expect(await seriousViolations(page)).toEqual([]);
    await page.keyboard.press('Escape');
    await expect.poll(() => page.getByRole('dialog').count()).toBe(0);
    await page.evaluate(() => localStorage.removeItem('QUAVERLY_THEME'));
    await page.close();
  });

  it('records a track from the microphone, refusing one under five seconds', async () => {
    const { page, problems } = await openApp();
    const card = page.locator('.track-input.accent-track-a');
    await card.getByRole('tab', { name: 'Record' }).click();
    await card.getByRole('button', { name: 'Use the microphone' }).click();
    await card.getByRole('button', { name: 'Stop and use' }).click();
    await card.getByText('That was under 5 seconds: record more of the song.').waitFor();
    await card.getByRole('button', { name: 'Use the microphone' }).click();
    await card.getByRole('timer').getByText('Recording 0:06').waitFor({ timeout: 15_000 });
    await card.getByRole('button', { name: 'Stop and use' }).click();
    await card.getByText(/^Recording 0:0[67] \(microphone\)\.wav$/).waitFor();
    await card.getByText('Recorded on this device').waitFor();
    expect(problems).toEqual([]);
    await page.close();
  });

  it('keeps the chosen tracks across a switch of mode and back', async () => {
    const { page, problems } = await openApp();
    await loadDemo(page);
    await page.getByRole('button', { name: 'Check a folder' }).click();
    await page.getByRole('button', { name: 'Analyse tracks' }).waitFor({ state: 'detached' });
    // Without an account the catalogue check offers the sign-in card.
    await page.getByRole('button', { name: 'Catalogue check' }).click();
    await page.locator('.catalogue-card').getByRole('heading', { name: 'Catalogue check' }).waitFor();
    expect(await page.getByRole('button', { name: 'Search the catalogue' }).isDisabled()).toBe(true);
    expect(await seriousViolations(page)).toEqual([]);
    await page.getByRole('button', { name: 'Compare two tracks' }).click();
    await page.getByText('Demo_Track_A_C_Major.wav').first().waitFor();
    await page.getByText('Demo_Track_B_E_Major_Transposed.wav').first().waitFor();
    expect(await page.getByRole('button', { name: 'Analyse tracks' }).isEnabled()).toBe(true);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('can be used from the keyboard alone', async () => {
    const { page } = await openApp();
    await loadDemo(page);
    const reached = new Set<string>();
    for (let i = 0; i < 60; i++) {
      await page.keyboard.press('Tab');
      reached.add(await page.evaluate(() => (document.activeElement as HTMLElement | null)?.innerText?.trim() ?? ''));
    }
    expect([...reached]).toEqual(expect.arrayContaining(['Analyse tracks', 'Settings', 'About']));
    await page.close();
  });
});
