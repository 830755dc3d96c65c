// Keyboard and small screens, in Chromium: a keyboard-only run from the
// demo pair to the overlap playing, and the accessibility scan of every view
// at 380 and 1280 pixels, light and dark. With QUAVERLY_SCREENSHOTS set to a
// folder, each view's screenshot is saved there to be looked at.
import path from 'node:path';
import type { BrowserContext, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { openApp as openAppAt, shots } from './app';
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

const openApp = () => openAppAt(browser.context, served.url);

const focused = (page: Page) =>
  page.evaluate(() => {
    const at = document.activeElement as HTMLElement | null;
    return { tag: at?.tagName ?? '', text: (at?.innerText ?? '').trim(), inResults: !!at?.closest('.results-area') };
  });

// Tab (forwards) until the focused control's text is `name`.
async function tabTo(page: Page, name: string | RegExp) {
  for (let i = 0; i < 80; i++) {
    await page.keyboard.press('Tab');
    const { text } = await focused(page);
    if (typeof name === 'string' ? text === name : name.test(text)) return;
  }
  throw new Error(`the keyboard never reached ${name}`);
}

describe('keyboard and small screens, in Chromium', () => {
  it('goes from the demo pair to the overlap playing with the keyboard alone, focus following each change', async () => {
    const { page, problems } = await openApp();
    await page.keyboard.press('Tab');
    expect((await focused(page)).text).toBe('Skip to the main content');

    await tabTo(page, 'Load similar demo pair');
    await page.keyboard.press('Enter');
    await page.getByText('Demo_Track_B_E_Major_Transposed.wav').first().waitFor();
    // Focus lands on the two tracks that arrived, not on the page body.
    await expect.poll(async () => (await focused(page)).tag).toBe('SECTION');

    // The Unreleased explanation opens from the keyboard.
    await tabTo(page, 'i');
    expect(await page.locator('.info-tip.open').count()).toBe(1);
    await page.keyboard.press('Escape');
    expect(await page.locator('.info-tip.open').count()).toBe(0);

    await tabTo(page, 'Analyse tracks');
    await page.keyboard.press('Enter');
    await page.getByRole('heading', { name: 'Quaverly score' }).waitFor({ timeout: 120_000 });
    await expect.poll(async () => (await focused(page)).text).toBe('Quaverly score');

    await tabTo(page, 'Play overlap');
    await page.keyboard.press('Enter');
    await page.getByRole('button', { name: 'Pause replay' }).waitFor();
    // A passage's mark on a timeline plays it.
    await tabTo(page, /^1$/);
    expect(await page.evaluate(() => document.activeElement?.getAttribute('aria-label'))).toMatch(/^Play Passage 1: /);
    await page.keyboard.press('Space');
    await page.getByRole('button', { name: 'Pause replay' }).waitFor();
    expect(problems).toEqual([]);
    await page.close();
  });

  it('passes the accessibility scan on every view at 380 and 1280 pixels, light and dark, with the table stacked on a phone', async () => {
    const { page, problems } = await openApp();
    const views: [string, () => Promise<void>][] = [
      ['start', async () => {}],
      [
        'result',
        async () => {
          await page.getByRole('button', { name: 'Load similar demo pair' }).click();
          await page.getByText('Demo_Track_B_E_Major_Transposed.wav').first().waitFor();
          await page.getByRole('button', { name: 'Analyse tracks' }).click();
          await page.getByRole('heading', { name: 'Measurements' }).waitFor({ timeout: 120_000 });
        },
      ],
      ['folder', async () => void (await page.getByRole('button', { name: 'Check a folder' }).click())],
      ['catalogue', async () => void (await page.getByRole('button', { name: 'Catalogue check' }).click())],
      [
        'help',
        async () => {
          await page.getByRole('link', { name: 'Help' }).click();
          await page.getByRole('heading', { name: 'How Quaverly works' }).waitFor();
        },
      ],
    ];
    const found: string[] = [];
    for (const [name, reach] of views) {
      await reach();
      for (const width of [380, 1280]) {
        await page.setViewportSize({ width, height: 900 });
        for (const scheme of ['light', 'dark'] as const) {
          await page.emulateMedia({ colorScheme: scheme });
          await page.waitForTimeout(150);
          found.push(...(await seriousViolations(page)).map((v) => `${name} ${width} ${scheme}: ${v}`));
          if (shots) await page.screenshot({ path: path.join(shots, `${name}-${width}-${scheme}.png`), fullPage: true });
          // Nothing sideways: the page is no wider than the screen.
          expect(await page.evaluate(() => document.documentElement.scrollWidth)).toBeLessThanOrEqual(width);
        }
        if (name === 'result') {
          const layout = await page.locator('.theory-table td').first().evaluate((td) => getComputedStyle(td).display);
          expect(layout).toBe(width === 380 ? 'block' : 'table-cell');
        }
      }
      if (name === 'result') {
        // The way back to the compare mode shows the same result.
        await page.getByRole('button', { name: 'Compare two tracks' }).waitFor();
      }
    }
    expect(found).toEqual([]);
    expect(problems).toEqual([]);
    await page.close();
  });
});
