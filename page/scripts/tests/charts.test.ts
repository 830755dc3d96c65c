// The arithmetic behind the result charts, the crossfade law and the theme
// service against a stand-in document and storage.
import { describe, expect, it } from 'vitest';
import {
  boxAt,
  chartPalette,
  contourLines,
  envelopeColumns,
  heatColour,
  parseColour,
  passageBox,
  PRINT_PALETTE,
  radarAngle,
  radarRadii,
  shortTurn,
  spinnerTurn,
} from '../quaverly_features/charts';
import { mixGains } from '../quaverly_features/player';
import { applyTheme, getTheme, THEME_KEY, type ThemeHost } from '../quaverly_features/theme';

describe('pitch-class wheel', () => {
  it.each([
    // from, to, turn
    [0, 7, -5],
    [7, 0, 5], // back from 7 goes forwards 5, not backwards 7
    [0, 5, 5],
    [0, 6, -6],
    [0, -6, -6],
    [0, -5, -5],
    [11, 0, 1],
    [0, 12, 0],
    [3, 3, 0],
    [-3, 4, -5],
    [2.5, 0, -2.5], // from a position mid-turn
  ])('turning from %d to %d goes %d semitones', (from, to, turn) => {
    expect(shortTurn(from, to)).toBeCloseTo(turn, 12);
    expect(turn).toBeGreaterThanOrEqual(-6);
    expect(turn).toBeLessThanOrEqual(5);
  });

  it.each([
    // pitch class, direction from the centre
    [0, [0, -1]], // C at the top
    [3, [1, 0]], // D# to the right
    [6, [0, 1]],
    [9, [-1, 0]],
    [12, [0, -1]],
    [1.5, [Math.SQRT1_2, -Math.SQRT1_2]],
  ])('pitch class %d points %j', (i, [x, y]) => {
    expect(Math.cos(radarAngle(i))).toBeCloseTo(x, 12);
    expect(Math.sin(radarAngle(i))).toBeCloseTo(y, 12);
  });

  it('scales both tracks by the largest of all 24 values', () => {
    const a = [2, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0];
    const b = [0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 1];
    expect(radarRadii(a, b)).toEqual({
      a: [0.5, 0, 0.25, 0, 0, 0, 0, 0, 0, 0, 0, 0],
      b: [0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0.25],
    });
  });

  it('draws no outline unless both tracks have 12 values; missing values and silence are zero', () => {
    const twelve = Array(12).fill(1);
    expect(radarRadii(twelve, Array(11).fill(1))).toBeNull();
    expect(radarRadii(undefined, twelve)).toBeNull();
    expect(radarRadii([], [])).toBeNull();
    expect(radarRadii(Array(12).fill(0), Array(12).fill(0))).toEqual({ a: Array(12).fill(0), b: Array(12).fill(0) });
    const withGaps = [null, NaN, 2, ...Array(9).fill(1)] as unknown as number[];
    expect(radarRadii(withGaps, twelve)!.a.slice(0, 3)).toEqual([0, 0, 1]);
  });
});

describe('alignment heat map', () => {
  it.each([
    // value, blended from black towards white
    [0, 0],
    [64, 84],
    [128, 147],
    [200, 210],
    [255, 255],
    [300, 255],
    [-5, 0],
  ])('value %d lifts a channel to %d of 255', (value, channel) => {
    expect(heatColour(value, [0, 0, 0], [255, 255, 255])).toEqual([channel, channel, channel]);
  });

  it('blends each channel between the surface and the track colour', () => {
    expect(heatColour(128, [28, 28, 28], [20, 144, 185])).toEqual([23, 95, 118]);
  });

  it('outlines a passage 4 pixels larger than its span, A across and B down', () => {
    const plot = { x: 18, y: 0, w: 200, h: 162 };
    const box = passageBox(
      { track_a_start_sec: 10, track_a_end_sec: 20, track_b_start_sec: 50, track_b_end_sec: 60 },
      100,
      200,
      plot,
    )!;
    expect(box.x1).toBeCloseTo(34);
    expect(box.x2).toBeCloseTo(62);
    expect(box.y1).toBeCloseTo(36.5);
    expect(box.y2).toBeCloseTo(52.6);
    const broken = { track_a_start_sec: NaN, track_a_end_sec: 1, track_b_start_sec: 0, track_b_end_sec: 1 };
    expect(passageBox(broken, 100, 200, plot)).toBeNull();
  });

  it('a click picks the first box that holds it', () => {
    const boxes = [null, { x1: 10, y1: 10, x2: 50, y2: 50 }, { x1: 40, y1: 40, x2: 90, y2: 90 }];
    expect(boxAt(boxes, 45, 45)).toBe(1);
    expect(boxAt(boxes, 80, 80)).toBe(2);
    expect(boxAt(boxes, 10, 50)).toBe(1);
    expect(boxAt(boxes, 5, 5)).toBe(-1);
  });
});

describe('tone-colour contours', () => {
  it('scales both tracks together between their joint extremes, inside a 6-pixel inset', () => {
    const [a, b] = contourLines([[0, 1], [2, 3]], 112, 70);
    expect(a).toEqual([
      { x: 6, y: 64 },
      { x: 106, y: 64 - 58 / 3 },
    ]);
    expect(b[1]).toEqual({ x: 106, y: 6 });
  });

  it('keeps a flat pair on the floor instead of dividing by zero', () => {
    const [a, b] = contourLines([[5, 5, 5], [5, 5, 5]], 100, 70);
    expect([...a, ...b].every((p) => p.y === 64)).toBe(true);
  });

  it('leaves out a track that is not a list of numbers, and scales without it', () => {
    const [a, b] = contourLines([[1, 3], [1, null, 100]], 100, 70);
    expect(b).toEqual([]);
    expect(a.map((p) => p.y)).toEqual([64, 6]);
    expect(contourLines([undefined, []], 100, 70)).toEqual([[], []]);
  });
});

describe('superimposed waveform', () => {
  it('gives each pixel column the loudest envelope column it covers', () => {
    const env = [0.1, 0.5, -0.2, 0.9, 0.3, 0.3];
    expect([...envelopeColumns(env, 2)].map((v) => +v.toFixed(3))).toEqual([0.5, 0.9]);
    expect([...envelopeColumns(env, 3)].map((v) => +v.toFixed(3))).toEqual([0.5, 0.9, 0.3]);
    // More pixels than columns: every pixel still shows its column.
    expect([...envelopeColumns([0.25, 0.75], 4)]).toEqual([0.25, 0.25, 0.75, 0.75]);
    expect([...envelopeColumns([], 3)]).toEqual([0, 0, 0]);
  });
});

describe('completion spinner', () => {
  it.each([
    // angle now, forwards, from, to
    [90, true, 90, 360],
    [-90, true, 270, 360],
    [0, true, 0, 0],
    [90, false, 90, 0],
    [450, false, 90, 0],
  ])('a ring at %d degrees (forwards %s) turns from %d to %d', (angle, forwards, from, to) => {
    expect(spinnerTurn(angle, forwards)).toEqual([from, to]);
  });
});

describe('colours', () => {
  const page: Record<string, string> = {
    '--surface': ' #ffffff',
    '--line-2': '#c9c5bb',
    '--ink': '#18181b',
    '--ink-2': '#55545b',
    '--accent': '#4f46a5',
    '--track-a': '#0f7594',
    '--track-b': ' #b14808 ',
  };

  it('reads the page variables, trimmed', () => {
    expect(chartPalette((name) => page[name] ?? '', false)).toEqual({
      surface: '#ffffff',
      line: '#c9c5bb',
      ink: '#18181b',
      ink2: '#55545b',
      accent: '#4f46a5',
      trackA: '#0f7594',
      trackB: '#b14808',
    });
  });

  it('falls back when a variable cannot be read', () => {
    const p = chartPalette(() => '', false);
    expect([p.surface, p.trackA, p.trackB]).toEqual(['#1C1C1C', '#1490B9', '#D2590D']);
  });

  it('prints in the fixed light palette, whatever the page says', () => {
    const fixed = {
      surface: '#FFFFFF',
      line: '#CCCCCC',
      ink: '#111111',
      ink2: '#444444',
      accent: '#222222',
      trackA: '#0683AA',
      trackB: '#C05008',
    };
    expect(chartPalette((name) => page[name] ?? '', true)).toEqual(fixed);
    expect(PRINT_PALETTE).toEqual(fixed);
  });

  it.each([
    ['#1c1c1c', [28, 28, 28]],
    ['#FFF', [255, 255, 255]],
    ['#0683aaff', [6, 131, 170]],
    ['rgb(20, 144, 185)', [20, 144, 185]],
    ['rgba(20 144 185 / 50%)', [20, 144, 185]],
    ['tomato', null],
    ['', null],
  ])('reads %j', (text, rgb) => {
    expect(parseColour(text)).toEqual(rgb);
  });
});

describe('equal-power crossfade', () => {
  it.each([
    // mix per cent, gain A, gain B
    [0, 1, 0],
    [25, Math.cos(Math.PI / 8), Math.sin(Math.PI / 8)],
    [50, Math.SQRT1_2, Math.SQRT1_2],
    [100, 0, 1],
    [-20, 1, 0],
    [140, 0, 1],
    [NaN, Math.SQRT1_2, Math.SQRT1_2],
  ])('at %d per cent the gains are %d and %d', (pct, a, b) => {
    const g = mixGains(pct);
    expect(g.a).toBeCloseTo(a, 12);
    expect(g.b).toBeCloseTo(b, 12);
  });

  it('keeps the total power at 1 all the way across', () => {
    for (let pct = 0; pct <= 100; pct += 7) {
      const { a, b } = mixGains(pct);
      expect(a * a + b * b).toBeCloseTo(1, 12);
    }
  });
});

describe('theme', () => {
  function page(options: { stored?: string | null; storage?: 'blocked' | 'read-only' } = {}) {
    const items = new Map<string, string>();
    if (options.stored != null) items.set(THEME_KEY, options.stored);
    const attributes = new Map<string, string>();
    const host: ThemeHost = {
      storage: () =>
        options.storage === 'blocked'
          ? null
          : {
              getItem: (key) => items.get(key) ?? null,
              setItem: (key, value) => {
                if (options.storage === 'read-only') throw new Error('QuotaExceededError');
                items.set(key, value);
              },
            },
      root: () => ({
        setAttribute: (name: string, value: string) => void attributes.set(name, value),
        removeAttribute: (name: string) => void attributes.delete(name),
      }),
    };
    return { host, items, attributes };
  }

  it.each([
    // chosen, stored, data-theme on the root
    ['dark', 'dark', 'dark'],
    ['light', 'light', 'light'],
    ['system', 'system', undefined],
    ['sepia', 'system', undefined],
  ])('applying %s stores %s and sets data-theme %s', (chosen, stored, attribute) => {
    const p = page();
    p.attributes.set('data-theme', 'dark');
    applyTheme(chosen, p.host);
    expect(p.items.get(THEME_KEY)).toBe(stored);
    expect(p.attributes.get('data-theme')).toBe(attribute);
    expect(getTheme(p.host)).toBe(stored);
  });

  it.each([
    [null, 'system'],
    ['light', 'light'],
    ['DARK', 'system'],
    ['', 'system'],
  ])('a stored %j reads as %s', (stored, theme) => {
    expect(getTheme(page({ stored }).host)).toBe(theme);
  });

  it('still shows the theme when storage is off or full', () => {
    for (const storage of ['blocked', 'read-only'] as const) {
      const p = page({ storage });
      applyTheme('dark', p.host);
      expect(p.attributes.get('data-theme')).toBe('dark');
      expect(getTheme(p.host)).toBe('system');
    }
  });
});
