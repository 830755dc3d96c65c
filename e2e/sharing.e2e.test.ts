// Keeping and sharing a result in Chromium: the share sheet's proof link
// opened in a fresh page, the case library across a reload, and its limit
// in the browser's own database. Screenshots of the cards and the shared
// result go to QUAVERLY_SCREENSHOTS when that folder is given, for people to look at.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import type { BrowserContext, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
// @ts-expect-error plain JavaScript module shared with the timing script
import { launchBrowser, servePage } from './browser.mjs';
import { loadDemo, openApp as openAppAt, shots } from './app';
import { seriousViolations } from './axe';

let served: { url: string; stop(): Promise<void> };
let browser: { context: BrowserContext; close(): Promise<void> };

beforeAll(async () => {
  served = await servePage();
  browser = await launchBrowser();
  await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: served.url.replace(/\/$/, '') });
});

afterAll(async () => {
  await browser?.close();
  await served?.stop();
});

const openApp = (address: string) => openAppAt(browser.context, address);

async function analyseDemo(page: Page) {
  await loadDemo(page);
  await page.getByRole('button', { name: 'Analyse tracks' }).click();
  await page.getByRole('heading', { name: 'Measurements' }).waitFor({ timeout: 120_000 });
}

const toast = (page: Page) => page.locator('.feedback-toast').innerText();

async function shoot(page: Page, name: string, target?: ReturnType<Page['locator']>) {
  if (!shots) return;
  const file = path.join(shots, `${name}.png`);
  await (target ? target.screenshot({ path: file }) : page.screenshot({ path: file }));
}

describe('keeping and sharing a result in Chromium', () => {
  it('shares a proof link that a fresh page opens as the shared result, without the engine', async () => {
    const { page, problems } = await openApp(served.url);
    await analyseDemo(page);
    const verdict = (await page.locator('.verdict-pill').innerText()).trim();

    await page.getByRole('button', { name: 'Share or save' }).click();
    const sheet = page.locator('dialog.share-sheet');
    await sheet.waitFor({ state: 'visible' });
    expect(await sheet.getByRole('heading').innerText()).toBe('Share or save this result');
    expect(await seriousViolations(page)).toEqual([]);
    const preview = sheet.locator('.share-card-preview img');
    await expect.poll(async () => (await preview.getAttribute('src')) ?? '', { timeout: 20_000 }).toMatch(/^data:image\/png;base64,/);
    // Without the account's share store the address is the proof link.
    const x = sheet.getByRole('link', { name: 'X' });
    await expect.poll(async () => (await x.getAttribute('href')) ?? '', { timeout: 10_000 }).toContain(encodeURIComponent('#v1='));
    expect(await sheet.locator('.share-social-link').allInnerTexts()).toEqual(
      expect.arrayContaining(['X', 'Facebook', 'LinkedIn', 'Reddit', 'WhatsApp', 'Telegram', 'Bluesky', 'Threads', 'Email']),
    );

    for (const theme of ['light', 'dark'] as const) {
      await page.emulateMedia({ colorScheme: theme });
      for (const width of [380, 1280]) {
        await page.setViewportSize({ width, height: 900 });
        for (const size of ['Wide', 'Square', 'Story']) {
          await sheet.getByRole('radio', { name: size }).click();
          expect(await sheet.getByRole('radio', { name: size }).getAttribute('aria-checked')).toBe('true');
          await expect.poll(async () => (await preview.getAttribute('src'))?.length ?? 0, { timeout: 10_000 }).toBeGreaterThan(1000);
          await page.waitForTimeout(300);
          await shoot(page, `sheet-${size.toLowerCase()}-${width}-${theme}`);
        }
      }
    }
    await page.setViewportSize({ width: 1280, height: 900 });
    await sheet.getByRole('radio', { name: 'Wide' }).click();
    if (shots) {
      for (const size of ['wide', 'square', 'story']) {
        const data = await page.evaluate(async (s) => {
          const q = (window as unknown as { Quaverly: { debateCardDataUrl(x: unknown): Promise<string> } }).Quaverly;
          return q.debateCardDataUrl({
            quaverlyScore: 49.6,
            verdictLabel: 'Moderate similarity',
            trackAName: 'A very long song title that goes on and on (Extended Mix) [Remastered]',
            trackBName: 'Demo_Track_B_E_Major_Transposed.wav',
            trackATime: '0:03–0:13',
            trackBTime: '0:03–0:13',
            harmonicPct: 81,
            melodyPct: 12,
            timbrePct: 93,
            patternPct: 100,
            sharedRecording: 'A 0:01–0:05 reused in B 0:10–0:14',
            hashA: '0123456789ab',
            hashB: 'ba9876543210',
            card: { size: s },
          });
        }, size);
        const card = await browser.context.newPage();
        await card.setContent(`<img src="${data}" style="display:block">`);
        await card.locator('img').screenshot({ path: path.join(shots, `card-${size}.png`) });
        await card.close();
      }
    }

    await sheet.getByRole('button', { name: /^Copy link/ }).click();
    await expect.poll(() => toast(page), { timeout: 10_000 }).toBe('Link copied');
    expect(await sheet.isVisible()).toBe(false);
    const link = await page.evaluate(() => navigator.clipboard.readText());
    expect(link.startsWith(`${served.url}#v1=`)).toBe(true);

    const fresh = await openApp(link);
    const region = fresh.page.getByRole('region', { name: 'Shared result' });
    await region.waitFor({ timeout: 20_000 });
    const score = await region.locator('.shared-score').innerText();
    expect(score).toMatch(/^\d+% /);
    expect(score.endsWith(verdict)).toBe(true);
    expect(await region.innerText()).toContain('Demo_Track_B_E_Major_Transposed.wav');
    expect(await region.innerText()).toContain('File SHA-256');
    expect(await seriousViolations(fresh.page)).toEqual([]);
    for (const theme of ['light', 'dark'] as const) {
      await fresh.page.emulateMedia({ colorScheme: theme });
      for (const width of [380, 1280]) {
        await fresh.page.setViewportSize({ width, height: 900 });
        await shoot(fresh.page, `shared-${width}-${theme}`, region);
      }
    }
    // Nothing was analysed to show it.
    expect(fresh.workers.filter((w) => w.includes('audio-worker'))).toEqual([]);
    // The same demo pair analysed here matches the link.
    await fresh.page.setViewportSize({ width: 1280, height: 900 });
    await analyseDemo(fresh.page);
    const check = region.getByRole('status');
    await expect.poll(() => check.innerText(), { timeout: 10_000 }).toMatch(/^Same files, same result: Quaverly score \d+%, as the link says\.$/);
    expect(await check.getAttribute('class')).toBe('receipt-pill ok');
    expect([...problems, ...fresh.problems]).toEqual([]);
    await fresh.page.close();
    await page.close();
  });

  it('saves a case, keeps it across a reload and reopens it', async () => {
    const { page, problems } = await openApp(served.url);
    expect(await page.locator('.recent-cases').count()).toBe(0);
    await analyseDemo(page);
    const score = await page.locator('.gauge-number').innerText();
    await page.getByRole('button', { name: 'Share or save' }).click();
    await page.getByRole('button', { name: /^Save to case library/ }).click();
    await expect.poll(() => toast(page), { timeout: 10_000 }).toBe('Saved to your case library');
    await expect.poll(() => page.locator('.recent-cases-title').count(), { timeout: 10_000 }).toBe(1);
    expect(await page.locator('.recent-cases-title').innerText()).toBe('Recent comparisons (1)');

    await page.reload();
    await page.waitForSelector('#boot-splash', { state: 'detached' });
    expect(await page.getByRole('heading', { name: 'Measurements' }).count()).toBe(0);
    await page.locator('.recent-cases-title').click();
    expect(await seriousViolations(page)).toEqual([]);
    const entry = page.locator('.recent-case-open');
    expect(await entry.locator('.recent-case-names').innerText()).toBe(
      'Demo_Track_A_C_Major.wav vs Demo_Track_B_E_Major_Transposed.wav',
    );
    expect(await entry.locator('.recent-case-meta').innerText()).toMatch(/^\d+% · .+ · \d{1,2}\/\d{2}\/\d{4}, /);
    await entry.click();
    await page.getByRole('heading', { name: 'Measurements' }).waitFor({ timeout: 20_000 });
    expect(await page.locator('.gauge-number').innerText()).toBe(score);
    // A case has no audio: no listening panel playing another pair's clips.
    expect(await page.locator('.overlap-player-card').count()).toBe(0);

    await page.getByRole('button', { name: 'Remove this comparison' }).click();
    await expect.poll(() => page.locator('.recent-cases').count(), { timeout: 10_000 }).toBe(0);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('keeps the newest 20 cases in the browser database', async () => {
    const { page } = await openApp(served.url);
    const listed = await page.evaluate(async () => {
      const q = (window as unknown as {
        Quaverly: { saveCase(r: string): Promise<boolean>; listCases(): Promise<string>; loadCase(id: number): Promise<string> };
      }).Quaverly;
      const saved: boolean[] = [];
      for (let i = 0; i < 21; i++) {
        saved.push(await q.saveCase(JSON.stringify({ quaverly_score_pct: i, track_a_meta: { filename: `a${i}.wav` }, track_b_meta: {} })));
        // Distinct saving times, so newest-first is well defined.
        await new Promise((r) => setTimeout(r, 3));
      }
      const list = JSON.parse(await q.listCases()) as { id: number; a: string; b: string; score: number }[];
      return { saved, list, newest: await q.loadCase(list[0].id), missing: await q.loadCase(999_999) };
    });
    expect(listed.saved.every(Boolean)).toBe(true);
    expect(listed.list).toHaveLength(20);
    expect(listed.list.map((e) => e.a)).toEqual(Array.from({ length: 20 }, (_, i) => `a${20 - i}.wav`));
    expect(listed.list[0]).toMatchObject({ b: 'Track B', score: 20 });
    expect(JSON.parse(listed.newest).quaverly_score_pct).toBe(20);
    expect(listed.missing).toBe('');
    await page.close();
  });

  it('records a listening video of about the planned length that plays', async () => {
    const { page, problems } = await openApp(served.url);
    await analyseDemo(page);
    // The plan from the clips the video will play (harmonic lock: a and b_transposed).
    const planned = await page.evaluate(async () => {
      const q = (window as unknown as {
        Quaverly: { overlapAudioUrl(k: string): Promise<string>; proofClipPlan(l: number): { total: number } };
      }).Quaverly;
      const seconds = async (key: string) => {
        const bytes = await (await fetch(await q.overlapAudioUrl(key))).arrayBuffer();
        return (await new OfflineAudioContext(1, 1, 22_050).decodeAudioData(bytes)).duration;
      };
      return q.proofClipPlan(Math.min(await seconds('a'), await seconds('b_transposed'))).total;
    });
    expect(planned).toBeGreaterThan(1);
    const button = page.locator('.btn-export-clip');
    expect(await button.isEnabled()).toBe(true);
    const download = page.waitForEvent('download', { timeout: 120_000 });
    await button.click();
    await expect.poll(() => button.innerText(), { timeout: 10_000 }).toBe('Recording clip...');
    expect(await page.locator('progress.export-progress').count()).toBe(1);
    const file = await download;
    expect(file.suggestedFilename()).toMatch(/^quaverly_listening_clip\.(mp4|webm)$/);
    const dir = mkdtempSync(path.join(tmpdir(), 'quaverly-video-'));
    try {
      const saved = path.join(dir, file.suggestedFilename());
      await file.saveAs(saved);
      expect(statSync(saved).size).toBeGreaterThan(10_000);
      const probe = JSON.parse(
        execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'stream=codec_type,width,height', '-of', 'json', saved], { encoding: 'utf8' }),
      ) as { streams: { codec_type: string; width?: number; height?: number }[] };
      expect(probe.streams.find((s) => s.codec_type === 'video')).toMatchObject({ width: 1280, height: 720 });
      expect(probe.streams.some((s) => s.codec_type === 'audio')).toBe(true);
      // Decoded from end to end; recorders often leave the container's duration unset.
      const last = (stream: string) =>
        Math.max(
          ...execFileSync('ffprobe', ['-v', 'error', '-select_streams', stream, '-show_entries', 'packet=pts_time', '-of', 'csv=p=0', saved], { encoding: 'utf8' })
            .split('\n')
            .map(Number)
            .filter(Number.isFinite),
        );
      const seconds = Math.max(last('v:0'), last('a:0'));
      expect(seconds).toBeGreaterThan(planned - 1);
      expect(seconds).toBeLessThan(planned + 1.5);
      execFileSync('ffmpeg', ['-v', 'error', '-xerror', '-i', saved, '-f', 'null', '-'], { stdio: 'pipe' });
      if (shots) execFileSync('ffmpeg', ['-v', 'error', '-y', '-ss', String(planned - 1), '-i', saved, '-frames:v', '1', path.join(shots, 'video-frame.png')]);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
    await expect.poll(() => button.innerText(), { timeout: 10_000 }).toBe('Export listening clip');
    expect(await page.locator('.export-status').innerText()).toBe('');
    expect(problems).toEqual([]);
    await page.close();
  });
});
