// The application shell against a fake engine client: the views it places
// in its slots are stand-ins that show the props they receive.
import { cleanup, fireEvent, render, screen, waitFor, within } from '@solidjs/testing-library';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { AudioSource } from '../records';
import type { QuaverlyGlobal } from '../service';
import type { ChosenTrack } from '../track';
import { deferred as deferredOf } from './deferred';

// What the stand-in track card hands to onChoose; a test may swap it.
const picks = vi.hoisted(() => ({
  make: (which: string): unknown => ({
    source: { type: 'FileUpload', data: { name: `${which}.wav`, bytes_b64: 'UklGRg==' } },
    name: `${which}.wav`,
    kind: 'Local file',
  }),
}));

vi.mock('../components/dropzone', () => ({
  TrackInput: (props: { which: 'A' | 'B'; track: ChosenTrack | null; onChoose: (t: ChosenTrack | null) => void }) => (
    <div data-testid={`track-${props.which}`}>
      <span data-testid={`name-${props.which}`}>{props.track?.name ?? ''}</span>
      <span data-testid={`kind-${props.which}`}>{props.track?.kind ?? ''}</span>
      <button type="button" onClick={() => props.onChoose(picks.make(props.which) as ChosenTrack)}>
        {`pick ${props.which}`}
      </button>
    </div>
  ),
}));
vi.mock('../components/progress_bar', () => ({
  ProgressBar: (props: { progress: { message: string; pct: number } | null }) => (
    <div data-testid="progress">{props.progress ? `${props.progress.message} @${props.progress.pct}` : 'no record'}</div>
  ),
}));
vi.mock('../components/results_dashboard', () => ({
  ResultsDashboard: (props: { report: { quaverly_score_pct: number }; vocals: string }) => (
    <div data-testid="dashboard" data-vocals={props.vocals}>{`score ${props.report.quaverly_score_pct}`}</div>
  ),
}));
vi.mock('../components/batch_scan', () => ({ BatchScan: () => <div data-testid="batch-panel" /> }));
vi.mock('../components/hero_lockup', () => ({ HeroLockup: () => <h1>Compare two recordings</h1> }));
vi.mock('../components/disclaimer', () => ({ Disclaimer: () => null }));

const { App } = await import('../components/app');
const { ACCURACY_FILE, parseAccuracy } = await import('../../tools/web/accuracy.mjs');
const { readFileSync } = await import('node:fs');

const ENGINE_NOT_STARTED = 'The analysis engine could not be started. Reload the page and try again.';

const deferred = () => deferredOf<string>();
type Deferred = ReturnType<typeof deferred>;

const REPORT = (score: number) =>
  JSON.stringify({
    quaverly_score_pct: score,
    harmonic: {},
    timbre: {},
    rhythm: {},
    melody: {},
    sample: {},
    track_a_meta: {},
    track_b_meta: {},
  });

const demoSource = (name: string): AudioSource => ({ type: 'FileUpload', data: { name, bytes_b64: 'UklGRg==' } });
const DEMO_ANSWER = JSON.stringify({
  track_a: demoSource('demo_c_major.wav'),
  track_b: demoSource('demo_e_major.wav'),
  separate_vocals: false,
  vocals_a: null,
  vocals_b: null,
});

// The fake engine client: every call waits until the test answers it.
let analyses: { json: string; onProgress?: (text: string) => void; answer: Deferred }[];
let demos: { preset?: string; answer: Deferred }[];
let engine: QuaverlyGlobal;

function installEngine(extra: Partial<QuaverlyGlobal> = {}) {
  analyses = [];
  demos = [];
  engine = {
    analyse: vi.fn((json: string, onProgress?: (text: string) => void) => {
      const answer = deferred();
      analyses.push({ json, onProgress, answer });
      return answer.promise;
    }),
    demoPair: vi.fn((preset?: string) => {
      const answer = deferred();
      demos.push({ preset, answer });
      return answer.promise;
    }),
    fingerprints: vi.fn(),
    loadWindowClips: vi.fn(),
    overlapAudioUrl: vi.fn(),
    clipEnvelopes: null,
    ...extra,
  } as QuaverlyGlobal;
  window.Quaverly = engine;
}

const click = (name: string | RegExp) => fireEvent.click(screen.getByRole('button', { name }));
const analyseButton = () => screen.getByRole('button', { name: /^Analys/ }) as HTMLButtonElement;
const banner = () => document.querySelector('.error-banner')?.textContent ?? null;
const names = () => [screen.queryByTestId('name-A')?.textContent, screen.queryByTestId('name-B')?.textContent];

function startWithBothTracks() {
  render(() => <App />);
  click('pick A');
  click('pick B');
  click('Analyse tracks');
}

beforeEach(() => {
  history.replaceState(null, '', '/');
  localStorage.clear();
  document.documentElement.removeAttribute('data-theme');
  installEngine();
});

afterEach(() => cleanup());

describe('comparison', () => {
  it('says which track is missing instead of starting', () => {
    render(() => <App />);
    click('Analyse tracks');
    expect(banner()).toBe('!Add track A and track B first, then press Analyse tracks.');
    click('pick A');
    click('Analyse tracks');
    expect(banner()).toBe('!Add track B first, then press Analyse tracks.');
    expect(engine.analyse).not.toHaveBeenCalled();
    expect(screen.queryByTestId('progress')).toBeNull();
    expect(analyseButton().textContent).toBe('Analyse tracks');
  });

  it('asks for vocal separation only on a page that carries the models, and passes on what became of it', async () => {
    installEngine({ canSeparateVocals: true, lastVocals: () => 'failed' });
    startWithBothTracks();
    expect(JSON.parse(analyses[0].json).separate_vocals).toBe(true);
    analyses[0].answer.resolve(REPORT(30));
    expect((await screen.findByTestId('dashboard')).dataset.vocals).toBe('failed');
  });

  it('shows a report only beside the pair it was made from', async () => {
    startWithBothTracks();
    analyses[0].answer.resolve(REPORT(64));
    await screen.findByTestId('dashboard');
    // Another mode: the report does not belong there; back, it is the pair's again.
    click('Check a folder');
    expect(screen.queryByTestId('dashboard')).toBeNull();
    click('Compare two tracks');
    expect(screen.getByTestId('dashboard')).toBeTruthy();
    // A new track B (even one with the same name) hides it for good.
    click('pick B');
    expect(screen.queryByTestId('dashboard')).toBeNull();
  });

  it('shows progress while it runs, then the report', async () => {
    startWithBothTracks();
    expect(analyseButton().textContent).toBe('Analysing tracks...');
    expect(analyseButton().disabled).toBe(true);
    const request = JSON.parse(analyses[0].json);
    expect(request).toEqual({
      track_a: { type: 'FileUpload', data: { name: 'A.wav', bytes_b64: 'UklGRg==' } },
      track_b: { type: 'FileUpload', data: { name: 'B.wav', bytes_b64: 'UklGRg==' } },
      // This page has no separation models: no separation is asked for.
      separate_vocals: false,
      vocals_a: null,
      vocals_b: null,
    });

    analyses[0].onProgress?.(JSON.stringify({ stage: 'SynthesizingNarrative', message: 'Writing', pct: 95 }));
    expect(screen.getByTestId('progress').textContent).toBe('Writing @95');
    // A malformed record is dropped and the last good one stays.
    analyses[0].onProgress?.('{"pct":');
    analyses[0].onProgress?.(JSON.stringify({ message: 'no stage or pct' }));
    expect(screen.getByTestId('progress').textContent).toBe('Writing @95');

    analyses[0].answer.resolve(REPORT(42.5));
    expect(await screen.findByTestId('dashboard')).toHaveProperty('textContent', 'score 42.5');
    expect(screen.getByTestId('dashboard').dataset.vocals).toBe('off');
    expect(screen.queryByTestId('progress')).toBeNull();
    expect(analyseButton().textContent).toBe('Analyse tracks');
    expect(analyseButton().disabled).toBe(false);
    expect(banner()).toBeNull();
  });

  it.each([
    ['rejects with a text', (d: Deferred) => d.reject('An analysis is already running.'), 'An analysis is already running.'],
    ['rejects with a non-text value', (d: Deferred) => d.reject(new Error('worker died')), ENGINE_NOT_STARTED],
    ['answers text that is not JSON', (d: Deferred) => d.resolve('<html>'), 'The analysis result could not be read.'],
    [
      'answers JSON that is not a report',
      (d: Deferred) => d.resolve('{"quaverly_score_pct":10}'),
      'The analysis result could not be read.',
    ],
  ])('shows the failure when the engine %s, keeping the tracks', async (_, answer, text) => {
    startWithBothTracks();
    answer(analyses[0].answer);
    await waitFor(() => expect(banner()).toBe(`!${text}`));
    expect(analyseButton().disabled).toBe(false);
    expect(names()).toEqual(['A.wav', 'B.wav']);
    expect(screen.queryByTestId('dashboard')).toBeNull();
  });

  it('reports tracks that cannot be serialised without calling the engine', async () => {
    const usual = picks.make;
    picks.make = (which) => ({ ...(usual(which) as object), source: { type: 'FileUpload', data: { name: 'x', bytes_b64: 1n } } });
    try {
      startWithBothTracks();
      await waitFor(() => expect(banner()).toBe('!The tracks could not be prepared.'));
      expect(engine.analyse).not.toHaveBeenCalled();
    } finally {
      picks.make = usual;
    }
  });

  it('clears a new run of the previous error and report', async () => {
    startWithBothTracks();
    analyses[0].answer.resolve(REPORT(10));
    await screen.findByTestId('dashboard');
    click('Analyse tracks');
    expect(screen.queryByTestId('dashboard')).toBeNull();
    expect(screen.getByTestId('progress').textContent).toBe('no record');
    analyses[1].answer.reject('Track B is silent.');
    await waitFor(() => expect(banner()).toBe('!Track B is silent.'));
    click('Analyse tracks');
    expect(banner()).toBeNull();
  });
});

describe('demo pair', () => {
  it('fills both cards and clears a shown report, without starting a comparison', async () => {
    startWithBothTracks();
    analyses[0].answer.resolve(REPORT(80));
    await screen.findByTestId('dashboard');

    click('Load distinct pair');
    expect(demos[0].preset).toBe('different');
    expect(screen.queryByTestId('dashboard')).toBeNull();
    expect(screen.getByTestId('progress').textContent).toBe(
      'Generating distinct negative control tracks (Baroque vs 808 Trap)... @5',
    );
    expect(analyseButton().disabled).toBe(true);

    demos[0].answer.resolve(DEMO_ANSWER);
    await waitFor(() => expect(names()).toEqual(['demo_c_major.wav', 'demo_e_major.wav']));
    expect(screen.getByTestId('kind-A').textContent).toMatch(/^Demo track/);
    expect(screen.queryByTestId('progress')).toBeNull();
    expect(analyseButton().textContent).toBe('Analyse tracks');
    expect(analyseButton().disabled).toBe(false);
    expect(engine.analyse).toHaveBeenCalledTimes(1);

    // The demo sources go to the engine as they came.
    click('Analyse tracks');
    expect(JSON.parse(analyses[1].json).track_a).toEqual(demoSource('demo_c_major.wav'));
  });

  it.each([
    ['rejects with a text', (d: Deferred) => d.reject('Out of memory.'), 'Out of memory.'],
    ['rejects with a non-text value', (d: Deferred) => d.reject(undefined), ENGINE_NOT_STARTED],
    ['answers something else', (d: Deferred) => d.resolve('{"track_a":{"type":"FileUpload"}}'), 'The demo tracks could not be created.'],
  ])('shows "Failed to load demo" when the engine %s', async (_, answer, reason) => {
    render(() => <App />);
    click('Load similar demo pair');
    expect(demos[0].preset).toBe('similar');
    answer(demos[0].answer);
    await waitFor(() => expect(banner()).toBe(`!Failed to load demo: ${reason}`));
    expect(screen.queryByTestId('progress')).toBeNull();
    expect(analyseButton().disabled).toBe(false);
    expect(names()).toEqual(['', '']);
  });
});

describe('clear and modes', () => {
  it('Clear empties the tracks and error, and drops the answer of a run it cut short', async () => {
    startWithBothTracks();
    click('Clear');
    expect(names()).toEqual(['', '']);
    expect(analyseButton().disabled).toBe(false);
    expect(screen.queryByTestId('progress')).toBeNull();

    analyses[0].answer.resolve(REPORT(55));
    await new Promise((done) => setTimeout(done, 0));
    expect(screen.queryByTestId('dashboard')).toBeNull();

    click('Load similar demo pair');
    demos[0].answer.reject('No.');
    await waitFor(() => expect(banner()).not.toBeNull());
    click('Clear');
    expect(banner()).toBeNull();
  });

  it('keeps the tracks and a running comparison across a mode switch, hiding the action row', async () => {
    startWithBothTracks();
    const row = document.querySelector<HTMLElement>('.action-controls-row')!;

    click('Check a folder');
    expect(row.style.display).toBe('none');
    expect(screen.queryByTestId('track-A')).toBeNull();
    expect(screen.getByTestId('batch-panel')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Check a folder' }).className).toBe('mode-pill active');

    click('Catalogue check');
    expect(row.style.display).toBe('none');
    click('Compare two tracks');
    expect(row.style.display).toBe('');
    expect(names()).toEqual(['A.wav', 'B.wav']);
    expect(analyseButton().textContent).toBe('Analysing tracks...');

    analyses[0].answer.resolve(REPORT(12));
    expect(await screen.findByTestId('dashboard')).toBeTruthy();
  });
});

describe('addresses and static pages', () => {
  it.each([
    ['#help', 'How Quaverly works'],
    ['#/privacy', 'Privacy policy'],
    ['#terms', 'Terms of use'],
    ['#/licences', 'Licences'],
  ])('%s opens its page, and "Return to Quaverly" goes back', (hash, heading) => {
    history.replaceState(null, '', `/${hash}`);
    render(() => <App />);
    expect(screen.getByRole('heading', { level: 1, name: heading })).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Analyse tracks' })).toBeNull();

    click('Return to Quaverly');
    expect(screen.getByRole('button', { name: 'Analyse tracks' })).toBeTruthy();
    expect(location.hash).toBe('');
  });

  it('gives the weights and the measured figures of the evaluation on the help page, and no others', () => {
    history.replaceState(null, '', '/#/help');
    render(() => <App />);
    const text = screen.getByRole('article').textContent ?? '';
    const scores = parseAccuracy(readFileSync(ACCURACY_FILE, 'utf8')).classes;
    for (const figure of [
      'harmony counts for 55 per cent, melody for 25, sound for 15 and the drum pattern for 5',
      '90 per cent or more',
      '250 reference chart hits',
      `half score under ${scores.unrelated.median.toFixed(1)}% and 97 in 100 under ${scores.unrelated.p97.toFixed(1)}%`,
      `median ${scores.cover.median.toFixed(1)}%`,
    ]) {
      expect(text).toContain(figure);
    }
    // The figures nobody measured are gone.
    for (const unmeasured of ['court-decided', 'around 75 per cent', 'about 3 in 100']) expect(text).not.toContain(unmeasured);
  });

  it('opens a page from the footer and keeps the tracks for the way back', async () => {
    render(() => <App />);
    click('pick A');
    fireEvent.click(within(screen.getByRole('contentinfo')).getByRole('link', { name: 'Terms' }));
    expect(screen.getByRole('heading', { level: 1, name: 'Terms of use' })).toBeTruthy();
    await waitFor(() => expect(location.hash).toBe('#/terms'));
    click('Return to Quaverly');
    expect(names()).toEqual(['A.wav', '']);
  });

  it('hands a proof link to the proof-link service with its whole hash', async () => {
    const decodeProofHash = vi.fn(async () => null);
    installEngine({ decodeProofHash });
    history.replaceState(null, '', '/#v1=abc.def');
    render(() => <App />);
    await waitFor(() => expect(decodeProofHash).toHaveBeenCalledWith('#v1=abc.def'));
    expect(screen.getByRole('button', { name: 'Analyse tracks' })).toBeTruthy();
  });
});

describe('settings dialog', () => {
  it('switches the theme through the page service and returns the focus on Escape', () => {
    const applyTheme = vi.fn();
    installEngine({ applyTheme, getTheme: () => 'dark' });
    render(() => <App />);
    const opener = screen.getByRole('button', { name: 'Settings' });
    opener.focus();
    fireEvent.click(opener);

    const dialog = screen.getByRole('dialog', { name: 'Settings' });
    expect(dialog.getAttribute('aria-modal')).toBe('true');
    expect(dialog.contains(document.activeElement)).toBe(true);
    expect(within(dialog).getByRole('button', { name: 'Dark' }).className).toBe('theme-btn active');

    fireEvent.click(within(dialog).getByRole('button', { name: 'Light' }));
    expect(applyTheme).toHaveBeenCalledWith('light');
    expect(within(dialog).getByRole('button', { name: 'Light' }).className).toBe('theme-btn active');
    expect(within(dialog).getByRole('button', { name: 'Dark' }).className).toBe('theme-btn');
    expect(localStorage.getItem('QUAVERLY_THEME')).toBeNull();

    fireEvent.keyDown(document, { key: 'Escape' });
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(document.activeElement).toBe(opener);
  });

  it('stores the theme itself when the page service has none', () => {
    localStorage.setItem('QUAVERLY_THEME', 'light');
    render(() => <App />);
    expect(document.documentElement.getAttribute('data-theme')).toBe('light');
    click('Settings');
    const dialog = screen.getByRole('dialog', { name: 'Settings' });
    expect(within(dialog).getByRole('button', { name: 'Light' }).className).toBe('theme-btn active');

    fireEvent.click(within(dialog).getByRole('button', { name: 'Dark' }));
    expect(localStorage.getItem('QUAVERLY_THEME')).toBe('dark');
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark');
    fireEvent.click(within(dialog).getByRole('button', { name: 'System' }));
    expect(localStorage.getItem('QUAVERLY_THEME')).toBe('system');
    expect(document.documentElement.hasAttribute('data-theme')).toBe(false);
  });

  it('opens About from Settings, and Done and the close button dismiss', () => {
    render(() => <App />);
    const settings = screen.getByRole('button', { name: 'Settings' });
    fireEvent.click(settings);
    click('About Quaverly');
    const about = screen.getByRole('dialog', { name: 'Quaverly' });
    expect(about.textContent).toContain('Version 1.0.0');
    expect(screen.queryByRole('dialog', { name: 'Settings' })).toBeNull();
    fireEvent.click(within(about).getByRole('button', { name: 'Close' }));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(document.activeElement).toBe(settings);

    fireEvent.click(settings);
    click('Done');
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});
