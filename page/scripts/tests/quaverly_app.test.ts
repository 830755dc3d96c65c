// @vitest-environment jsdom
// The desktop page script: the self-test's page half and the window frame,
// against a fake shell bridge.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { dragsWindow, frameKind, measureColour, startFrame } from '../quaverly_app/frame';
import type { NativeBridge } from '../quaverly_app/native';
import { headlineScore, progressText, runSelftest } from '../quaverly_app/selftest';

afterEach(() => {
  document.body.innerHTML = '';
  document.head.innerHTML = '';
});

describe('self-test text', () => {
  it('reads the headline score', () => {
    const cases: [string, string | null][] = [
      ['Quaverly score 73.5 % Likely related', '73.5'],
      ['Quaverly score\n\n  88%', '88'],
      ['Quaverly score 100.25% then 41%', '41'],
      [`Quaverly score ${'x'.repeat(301)} 50%`, null],
      [`Quaverly score ${'x'.repeat(290)} 50%`, '50'],
      ['Quaverly score pending', null],
      ['score 12%', null],
    ];
    for (const [text, score] of cases) expect(headlineScore(text), text.slice(0, 40)).toBe(score);
  });

  it('quotes progress from the analysing panel', () => {
    expect(progressText('Menu stuff  Analysing on this device\n 40%\t Decoding')).toBe('Analysing on this device 40% Decoding');
    expect(progressText('  Nothing\n\nyet ')).toBe(' Nothing yet ');
    expect(progressText(`Analysing on this device ${'y'.repeat(300)}`)).toHaveLength(160);
  });
});

// A fake clock: `after` queues, `run` advances.
function fakeHost() {
  let now = 0;
  const queue: { at: number; run: () => void }[] = [];
  const reports: string[] = [];
  const host = {
    document,
    now: () => now,
    after: (ms: number, run: () => void) => queue.push({ at: now + ms, run }),
    report: (text: string) => reports.push(text),
    userAgent: 'TestAgent/1',
  };
  const advance = (ms: number) => {
    const until = now + ms;
    for (;;) {
      queue.sort((a, b) => a.at - b.at);
      const next = queue[0];
      if (!next || next.at > until) break;
      queue.shift();
      now = next.at;
      next.run();
    }
    now = until;
  };
  return { host, reports, advance, pending: () => queue.length };
}

describe('self-test run', () => {
  it('loads the demo pair, analyses it and reports the score', () => {
    const { host, reports, advance } = fakeHost();
    document.body.innerHTML = `<button id="demo">Load similar demo pair</button>
      <button id="go" disabled>Analysing tracks...</button><main id="out"></main>`;
    const clicks: string[] = [];
    document.getElementById('demo')!.addEventListener('click', () => clicks.push('demo'));
    const go = document.getElementById('go') as HTMLButtonElement;
    go.addEventListener('click', () => clicks.push('analyse'));
    runSelftest(host);
    expect(clicks).toEqual(['demo']);
    advance(3_000); // the demo pair is still being made
    expect(clicks).toEqual(['demo']);
    go.disabled = false;
    go.textContent = ' Analyse tracks ';
    advance(250);
    expect(clicks).toEqual(['demo', 'analyse']);
    document.getElementById('out')!.textContent = 'Analysing on this device 50%';
    advance(15_000);
    expect(reports).toEqual(['progress 15 s: Analysing on this device 50%']);
    // The progress panel names the rounded score before the result view exists.
    document.getElementById('out')!.textContent = 'Analysing on this device 100% Done: Quaverly score 74%';
    advance(1_000);
    expect(reports).toHaveLength(1);
    document.getElementById('out')!.insertAdjacentHTML(
      'beforeend',
      '<section class="hero-score-card"><h2>Quaverly score</h2><p>Likely related</p><p>73.5 %</p></section>',
    );
    advance(1_000);
    expect(reports[1]).toBe('ok score 73.5% in 20 s, TestAgent/1');
  });

  it('reports each failure once', () => {
    {
      const { host, reports, advance, pending } = fakeHost();
      runSelftest(host);
      advance(119 * 250);
      expect(reports).toEqual([]);
      advance(250);
      expect(reports).toEqual(['fail: the page did not load']);
      expect(pending()).toBe(0);
    }
    {
      const { host, reports, advance } = fakeHost();
      document.body.innerHTML = '<button>Load similar demo pair</button><button>Analyse tracks</button>';
      runSelftest(host);
      advance(2_000);
      document.body.insertAdjacentHTML('beforeend', `<div class="error-banner"> ${'E'.repeat(250)} </div>`);
      advance(1_000);
      expect(reports).toEqual([`fail: ${'E'.repeat(200)}`]);
    }
    {
      const { host, reports, advance } = fakeHost();
      document.body.innerHTML = '<button>Load similar demo pair</button><button>Analyse tracks</button>';
      runSelftest(host);
      advance(11 * 60 * 1_000);
      expect(reports.at(-1)).toBe('fail: no result in 10 minutes');
    }
  });
});

describe('window frame', () => {
  it('tells phones, Macs and drawn frames apart', () => {
    expect(frameKind('Mozilla/5.0 (iPhone; CPU iPhone OS 17_0)', 'iPhone')).toBe('phone');
    expect(frameKind('Mozilla/5.0 (Linux; Android 14)', 'Linux')).toBe('phone');
    expect(frameKind('Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)', 'MacIntel')).toBe('mac');
    expect(frameKind('Mozilla/5.0 (Windows NT 10.0; Win64; x64)', 'Win32')).toBe('drawn');
    expect(frameKind('Mozilla/5.0 (X11; Linux x86_64)', 'Linux x86_64')).toBe('drawn');
  });

  it('drags only from the bar itself, not from its controls', () => {
    document.body.innerHTML = '<header><span id="t">Q</span><button><svg id="g"></svg></button><a id="l">x</a></header>';
    expect(dragsWindow(document.getElementById('t'))).toBe(true);
    expect(dragsWindow(document.getElementById('g'))).toBe(false);
    expect(dragsWindow(document.getElementById('l'))).toBe(false);
  });

  it('measures colours on one scratch canvas per document, each colour once', () => {
    // A canvas that paints the colours it knows and ignores the rest, as
    // browsers ignore an invalid fillStyle.
    const paints: Record<string, number[]> = { 'rgba(0, 0, 0, 0)': [0, 0, 0, 0], '#18181b': [24, 24, 27, 255] };
    const fakeDocument = () => {
      let style = '';
      const counts = { canvases: 0, reads: 0 };
      const context = {
        clearRect() {},
        fillRect() {},
        set fillStyle(colour: string) {
          if (colour in paints) style = colour;
        },
        getImageData: () => {
          counts.reads += 1;
          return { data: paints[style] };
        },
      };
      const doc = {
        createElement: () => {
          counts.canvases += 1;
          return { getContext: () => context };
        },
      } as unknown as Document;
      return { doc, counts };
    };
    const one = fakeDocument();
    const cases: [string, number[]][] = [
      ['#18181b', [24, 24, 27, 1]],
      ['not a colour', [0, 0, 0, 0]],
      ['#18181b', [24, 24, 27, 1]],
      ['not a colour', [0, 0, 0, 0]],
    ];
    for (const [colour, rgba] of cases) expect(measureColour(one.doc, colour), colour).toEqual(rgba);
    expect(one.counts).toEqual({ canvases: 1, reads: 2 });
    // A caller changing the answer it got leaves the next answer whole.
    measureColour(one.doc, '#18181b')[0] = 0;
    expect(measureColour(one.doc, '#18181b')).toEqual([24, 24, 27, 1]);

    const other = fakeDocument();
    expect(measureColour(other.doc, '#18181b')).toEqual([24, 24, 27, 1]);
    expect(other.counts).toEqual({ canvases: 1, reads: 1 });
  });

  it('adds the caption buttons once the bar exists and places the strip without repeats', async () => {
    vi.stubGlobal('ResizeObserver', class { observe() {} });
    const calls: unknown[][] = [];
    const bridge: NativeBridge = {
      invoke: async (command, args) => void calls.push(['invoke', command, JSON.stringify(args)]),
      window: async (label, action) => {
        calls.push(['window', label, action]);
        return action === 'is_maximized' ? true : null;
      },
    };
    startFrame({ window, bridge });
    expect(document.documentElement.dataset.app).toBe('desktop');
    expect(document.documentElement.dataset.frame).toBe('drawn');
    document.body.innerHTML = '<header class="nav-bar"><div class="nav-brand">Q</div></header>';
    await new Promise((resolve) => setTimeout(resolve, 0));
    const bar = document.querySelector<HTMLElement>('header.nav-bar')!;
    expect(bar.dataset.framed).toBe('1');
    const titles = [...bar.querySelectorAll('.winctl .win-btn')].map((b) => b.getAttribute('title'));
    expect(titles).toEqual(['Minimise', 'Restore', 'Close']);
    const max = document.getElementById('winMax')!;
    expect(max.classList.contains('is-max')).toBe(true);
    expect(max.getAttribute('aria-label')).toBe('Restore');
    // jsdom lays nothing out: the button counts as hidden, and is sent once.
    expect(calls.filter((c) => c[1] === 'caption_max')).toEqual([
      ['invoke', 'caption_max', JSON.stringify({ rect: null, look: null })],
    ]);
    document.getElementById('winClose')!.click();
    window.dispatchEvent(new Event('resize'));
    await new Promise((resolve) => setTimeout(resolve, 50));
    expect(calls).toContainEqual(['window', 'main', 'close']);
    expect(calls.filter((c) => c[1] === 'caption_max')).toHaveLength(1);
    vi.unstubAllGlobals();
  });
});
