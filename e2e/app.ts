// Opening the app in a browser test, loading its demo pair, and where
// screenshots go.
import { mkdirSync } from 'node:fs';
import type { BrowserContext, Page } from 'playwright-core';
import { expect } from 'vitest';

// With QUAVERLY_SCREENSHOTS set to a folder, tests save screenshots there to
// be looked at.
export const shots = process.env.QUAVERLY_SCREENSHOTS;
if (shots) mkdirSync(shots, { recursive: true });

export interface OpenedApp {
  page: Page;
  // Console and page errors.
  problems: string[];
  // Every address the page asked for, workers' scripts included.
  requests: string[];
  workers: string[];
}

// A fresh page on the app at `address`, once its splash is gone.
export async function openApp(context: BrowserContext, address: string): Promise<OpenedApp> {
  const page = await context.newPage();
  const problems: string[] = [];
  const requests: string[] = [];
  const workers: string[] = [];
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(m.text());
  });
  page.on('pageerror', (e) => problems.push(e.message));
  page.on('request', (r) => requests.push(r.url()));
  page.on('worker', (w) => {
    requests.push(w.url());
    workers.push(w.url());
  });
  await page.goto(address);
  await page.waitForSelector('#boot-splash', { state: 'detached' });
  return { page, problems, requests, workers };
}

// Both demo tracks chosen and ready to analyse.
export async function loadDemo(page: Page) {
  await page.getByRole('button', { name: 'Load similar demo pair' }).click();
  // The first engine job starts the worker, which takes a while on a busy machine.
  await expect.poll(() => page.getByText('Demo_Track_B_E_Major_Transposed.wav').count(), { timeout: 60_000 }).toBeGreaterThan(0);
  await expect.poll(() => page.getByRole('button', { name: 'Analyse tracks' }).isEnabled(), { timeout: 60_000 }).toBe(true);
}
