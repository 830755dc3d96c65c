// The result charts, drawn on canvases from the report's measurements and
// the overlap clips: the two clips' waveforms, the pitch-class wheel, the
// alignment heat map and the tone-colour contours. Colours come from the
// page's style variables, or a fixed light palette while printing.
import { minSec } from '../../../ui-wasm/format';
import type { ClipEnvelopes } from './engine_client';

export type RGB = [number, number, number];

export interface Palette {
  surface: string;
  line: string;
  ink: string;
  ink2: string;
  accent: string;
  trackA: string;
  trackB: string;
}

const VARIABLES: Record<keyof Palette, string> = {
  surface: '--surface',
  line: '--line-2',
  ink: '--ink',
  ink2: '--ink-2',
  accent: '--accent',
  trackA: '--track-a',
  trackB: '--track-b',
};

// Used when a variable cannot be read; the surface is the dark one, so the
// inks are the dark theme's too.
export const FALLBACK_PALETTE: Palette = {
  surface: '#1C1C1C',
  line: '#45454C',
  ink: '#ECEAE5',
  ink2: '#A8A6A0',
  accent: '#A59CF0',
  trackA: '#1490B9',
  trackB: '#D2590D',
};

export const PRINT_PALETTE: Palette = {
  surface: '#FFFFFF',
  line: '#CCCCCC',
  ink: '#111111',
  ink2: '#444444',
  accent: '#222222',
  trackA: '#0683AA',
  trackB: '#C05008',
};

export function chartPalette(read: (variable: string) => string, printing: boolean): Palette {
  if (printing) return { ...PRINT_PALETTE };
  const out = { ...FALLBACK_PALETTE };
  for (const key of Object.keys(VARIABLES) as (keyof Palette)[]) {
    const value = read(VARIABLES[key]).trim();
    if (value) out[key] = value;
  }
  return out;
}

// "#rgb", "#rrggbb", "rgb(r, g, b)" and "rgba(...)"; what a canvas gives back
// for a fill style is always one of these.
export function parseColour(text: string): RGB | null {
  const s = text.trim().toLowerCase();
  let m = /^#([0-9a-f]{3})$/.exec(s);
  if (m) return [...m[1]].map((c) => parseInt(c + c, 16)) as RGB;
  m = /^#([0-9a-f]{6})([0-9a-f]{2})?$/.exec(s);
  if (m) return [0, 2, 4].map((i) => parseInt(m![1].slice(i, i + 2), 16)) as RGB;
  m = /^rgba?\(\s*([\d.]+)[\s,]+([\d.]+)[\s,]+([\d.]+)/.exec(s);
  if (m) return [m[1], m[2], m[3]].map((v) => Math.min(255, Math.round(Number(v)))) as RGB;
  return null;
}

// --- The arithmetic behind the pictures ----------------------------------

// Each pixel column shows the loudest envelope column it covers, so short
// peaks survive when 1,200 columns are drawn into fewer pixels.
export function envelopeColumns(envelope: ArrayLike<number>, width: number): Float32Array {
  const n = envelope.length;
  const out = new Float32Array(Math.max(0, width));
  if (n === 0) return out;
  for (let x = 0; x < out.length; x++) {
    const from = Math.floor((x * n) / out.length);
    const to = Math.min(n, Math.max(from + 1, Math.floor(((x + 1) * n) / out.length)));
    let peak = 0;
    for (let i = from; i < to; i++) peak = Math.max(peak, Math.abs(envelope[i]) || 0);
    out[x] = peak;
  }
  return out;
}

export const PITCH_NAMES = ['C', 'C#', 'D', 'D#', 'E', 'F', 'F#', 'G', 'G#', 'A', 'A#', 'B'] as const;

// Pitch class i (fractional while turning) in radians: C at the top, clockwise.
export const radarAngle = (i: number): number => ((30 * i - 90) * Math.PI) / 180;

// The turn from one position to another the short way round, in −6..+5.
export function shortTurn(from: number, to: number): number {
  return ((((to - from + 6) % 12) + 12) % 12) - 6;
}

export const easeOutCubic = (t: number): number => 1 - (1 - t) ** 3;

const isChroma = (v: unknown): v is number[] => Array.isArray(v) && v.length === 12;

// Both tracks over the largest of all 24 values, so their sizes compare.
export function radarRadii(meanA: unknown, meanB: unknown): { a: number[]; b: number[] } | null {
  if (!isChroma(meanA) || !isChroma(meanB)) return null;
  const clean = (v: number[]) => v.map((x) => (Number.isFinite(x) && x > 0 ? x : 0));
  const a = clean(meanA);
  const b = clean(meanB);
  const top = Math.max(1e-9, ...a, ...b);
  return { a: a.map((x) => x / top), b: b.map((x) => x / top) };
}

// The surface colour moved towards the track colour by (value / 255)^0.8,
// which lifts the middle values so weak alignment still shows.
export function heatColour(value: number, surface: RGB, track: RGB): RGB {
  const t = Math.pow(Math.min(1, Math.max(0, value || 0) / 255), 0.8);
  return [0, 1, 2].map((i) => Math.round(surface[i] + (track[i] - surface[i]) * t)) as RGB;
}

export interface Box {
  x1: number;
  y1: number;
  x2: number;
  y2: number;
}

export interface PassageTimes {
  track_a_start_sec: number;
  track_a_end_sec: number;
  track_b_start_sec: number;
  track_b_end_sec: number;
}

// A passage's outline on the map (A across, B down), `pad` pixels larger.
export function passageBox(
  w: PassageTimes,
  secsA: number,
  secsB: number,
  plot: { x: number; y: number; w: number; h: number },
  pad = 4,
): Box | null {
  const times = [w.track_a_start_sec, w.track_a_end_sec, w.track_b_start_sec, w.track_b_end_sec];
  if (!times.every(Number.isFinite)) return null;
  const ax = (t: number) => plot.x + (t / Math.max(secsA, 1e-9)) * plot.w;
  const by = (t: number) => plot.y + (t / Math.max(secsB, 1e-9)) * plot.h;
  return { x1: ax(times[0]) - pad, y1: by(times[2]) - pad, x2: ax(times[1]) + pad, y2: by(times[3]) + pad };
}

// Time ticks along an axis of `secs` seconds: about four, at whole steps.
export function axisTicks(secs: number): number[] {
  if (!(secs > 0)) return [0];
  const steps = [5, 10, 15, 30, 60, 120, 300, 600, 1200];
  const step = steps.find((s) => secs / s <= 4) ?? steps[steps.length - 1];
  const out: number[] = [];
  for (let t = 0; t <= secs + 1e-6; t += step) out.push(t);
  return out;
}

// The first box holding the point (the closest passage comes first).
export function boxAt(boxes: (Box | null)[], x: number, y: number): number {
  return boxes.findIndex((b) => b !== null && x >= b.x1 && x <= b.x2 && y >= b.y1 && y <= b.y2);
}

const isSeries = (v: unknown): v is number[] => Array.isArray(v) && v.length > 0 && v.every(Number.isFinite);

// Lines of the tracks' mean coefficients, scaled together between their
// joint minimum and maximum; a track that is not a list of numbers has none.
export function contourLines(
  tracks: unknown[],
  width: number,
  height: number,
  inset = 6,
): { x: number; y: number }[][] {
  const series = tracks.map((t) => (isSeries(t) ? t : null));
  const all = series.flatMap((s) => s ?? []);
  if (all.length === 0) return series.map(() => []);
  const lo = Math.min(...all);
  const span = Math.max(Math.max(...all) - lo, 1e-6);
  return series.map((s) =>
    (s ?? []).map((v, i) => ({
      x: inset + (s!.length > 1 ? i / (s!.length - 1) : 0.5) * (width - 2 * inset),
      y: height - inset - ((v - lo) / span) * (height - 2 * inset),
    })),
  );
}

// The spinner ring's stop: from its current angle on to a whole turn in
// its own direction (forwards to 360, backwards to 0).
export function spinnerTurn(angleDeg: number, forwards: boolean): [number, number] {
  const a = ((angleDeg % 360) + 360) % 360;
  return [a, forwards && a > 0 ? 360 : 0];
}

// --- Drawing --------------------------------------------------------------

const FONT = '600 10px Figtree, system-ui, sans-serif';
const TURN_MS = 200;
const TURN_DEADLINE_MS = 260;

export interface Charts {
  drawSuperimposedWaveform(canvas: HTMLCanvasElement, playheadRatio: number): void;
  drawChromaRadar(canvas: HTMLCanvasElement, meanA: unknown, meanB: unknown, transposed: boolean, shift: number): void;
  drawDtwHeatmap(
    canvas: HTMLCanvasElement,
    vis: { map: ArrayLike<number>; map_cols: number; map_rows: number; map_secs_a: number; map_secs_b: number },
    windows: PassageTimes[],
    onPick?: ((index: number) => void) | null,
  ): void;
  drawMfccContour(canvas: HTMLCanvasElement, mfccA: unknown, mfccB: unknown): void;
  snapSpinner(svg: Element): void;
  redrawAll(): void;
}

export function createCharts(envelopes: () => ClipEnvelopes | null): Charts {
  // Each canvas's last drawing, replayed when printing starts and ends and
  // when the theme or the width changes.
  const drawn = new Map<HTMLCanvasElement, () => void>();
  const turns = new WeakMap<HTMLCanvasElement, { shown: number; run: number }>();
  const boxes = new WeakMap<HTMLCanvasElement, (Box | null)[]>();
  let printing = false;

  const media = (query: string) => window.matchMedia?.(query);
  const isPrinting = () => printing || (media('print')?.matches ?? false);
  const palette = () => {
    const style = getComputedStyle(document.documentElement);
    return chartPalette((name) => style.getPropertyValue(name), isPrinting());
  };

  const widthOf = (canvas: HTMLCanvasElement, fallback: number) => {
    const w = canvas.parentElement?.clientWidth ?? 0;
    return w > 0 ? Math.floor(w) : fallback;
  };

  // Sized in CSS pixels, backed at the device's resolution.
  const prepare = (canvas: HTMLCanvasElement, w: number, h: number) => {
    const ratio = window.devicePixelRatio || 1;
    canvas.width = Math.round(w * ratio);
    canvas.height = Math.round(h * ratio);
    canvas.style.width = `${w}px`;
    canvas.style.height = `${h}px`;
    const ctx = canvas.getContext('2d');
    if (!ctx) return null;
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    ctx.clearRect(0, 0, w, h);
    return ctx;
  };

  const forgetRemoved = () => {
    for (const canvas of drawn.keys()) if (!canvas.isConnected) drawn.delete(canvas);
  };
  const remember = (canvas: HTMLCanvasElement, draw: () => void) => {
    forgetRemoved();
    drawn.set(canvas, draw);
  };
  const redrawAll = () => {
    forgetRemoved();
    for (const draw of [...drawn.values()]) draw();
  };

  const drawSuperimposedWaveform: Charts['drawSuperimposedWaveform'] = (canvas, playheadRatio) => {
    remember(canvas, () => drawSuperimposedWaveform(canvas, playheadRatio));
    const w = widthOf(canvas, 600);
    const h = 90;
    const ctx = prepare(canvas, w, h);
    if (!ctx) return;
    const p = palette();
    const mid = h / 2;
    const reach = h / 2 - 4;
    const env = envelopes();
    const side = (values: Float32Array | null | undefined, colour: string, up: boolean) => {
      if (!values) return;
      ctx.fillStyle = colour;
      envelopeColumns(values, w).forEach((v, x) => {
        const bar = Math.min(1, v) * reach;
        if (bar > 0) ctx.fillRect(x, up ? mid - bar : mid, 1, bar);
      });
    };
    side(env?.a, p.trackA, true);
    side(env?.b, p.trackB, false);
    ctx.fillStyle = p.line;
    ctx.fillRect(0, mid - 0.5, w, 1);
    if (Number.isFinite(playheadRatio)) {
      const x = Math.min(1, Math.max(0, playheadRatio)) * (w - 2) + 1;
      ctx.fillStyle = p.ink;
      ctx.fillRect(x - 1, 0, 2, h);
    }
  };

  const paintRadar = (canvas: HTMLCanvasElement, meanA: unknown, meanB: unknown, rot: number) => {
    const side = Math.min(widthOf(canvas, 220), 220);
    const ctx = prepare(canvas, side, side);
    if (!ctx) return;
    const p = palette();
    const c = side / 2;
    const r = 0.38 * side;
    const at = (i: number, radius: number): [number, number] => [
      c + radius * Math.cos(radarAngle(i)),
      c + radius * Math.sin(radarAngle(i)),
    ];
    ctx.strokeStyle = p.line;
    ctx.lineWidth = 1;
    for (const ring of [0.5, 1]) {
      ctx.beginPath();
      ctx.arc(c, c, ring * r, 0, 2 * Math.PI);
      ctx.stroke();
    }
    ctx.font = FONT;
    ctx.textAlign = 'center';
    ctx.textBaseline = 'middle';
    ctx.fillStyle = p.ink2;
    PITCH_NAMES.forEach((name, i) => {
      ctx.beginPath();
      ctx.moveTo(c, c);
      ctx.lineTo(...at(i, r));
      ctx.stroke();
      ctx.fillText(name, ...at(i, r + 12));
    });
    const radii = radarRadii(meanA, meanB);
    if (!radii) return;
    const outline = (values: number[], turn: number, colour: string) => {
      ctx.beginPath();
      values.forEach((v, i) => ctx.lineTo(...at(i + turn, v * r)));
      ctx.closePath();
      ctx.globalAlpha = 0.18;
      ctx.fillStyle = colour;
      ctx.fill();
      ctx.globalAlpha = 1;
      ctx.strokeStyle = colour;
      ctx.lineWidth = 2;
      ctx.stroke();
    };
    outline(radii.a, 0, p.trackA);
    outline(radii.b, rot, p.trackB);
  };

  const drawChromaRadar: Charts['drawChromaRadar'] = (canvas, meanA, meanB, transposed, shift) => {
    remember(canvas, () => drawChromaRadar(canvas, meanA, meanB, transposed, shift));
    const target = transposed && Number.isFinite(shift) ? shift : 0;
    const state = turns.get(canvas) ?? { shown: 0, run: 0 };
    turns.set(canvas, state);
    const from = state.shown;
    const turn = shortTurn(from, target);
    const run = ++state.run;
    const still =
      turn === 0 ||
      isPrinting() ||
      document.visibilityState === 'hidden' ||
      (media('(prefers-reduced-motion: reduce)')?.matches ?? false);
    const finish = () => {
      state.shown = target;
      paintRadar(canvas, meanA, meanB, target);
    };
    if (still) {
      finish();
      return;
    }
    const started = performance.now();
    const step = (now: number) => {
      if (state.run !== run) return;
      const t = Math.min(1, Math.max(0, (now - started) / TURN_MS));
      if (t >= 1) {
        state.run++;
        finish();
        return;
      }
      state.shown = from + turn * easeOutCubic(t);
      paintRadar(canvas, meanA, meanB, state.shown);
      requestAnimationFrame(step);
    };
    paintRadar(canvas, meanA, meanB, from);
    requestAnimationFrame(step);
    // A background tab or a busy page may hold frames back; the end
    // position is shown regardless.
    setTimeout(() => {
      if (state.run !== run) return;
      state.run++;
      finish();
    }, TURN_DEADLINE_MS);
  };

  const pickChip = (index: number) => {
    document.querySelectorAll<HTMLElement>('.candidate-window-chip')[index]?.click();
  };

  const drawDtwHeatmap: Charts['drawDtwHeatmap'] = (canvas, vis, windows, onPick) => {
    remember(canvas, () => drawDtwHeatmap(canvas, vis, windows, onPick));
    const w = widthOf(canvas, 280);
    const h = 200;
    // Room for the time labels and the track names at the left and bottom.
    const left = 44;
    const bottom = 34;
    const plot = { x: left, y: 6, w: w - left - 6, h: h - bottom - 6 };
    const ctx = prepare(canvas, w, h);
    if (!ctx) return;
    const p = palette();
    // The canvas turns any colour syntax into one parseColour reads.
    const rgb = (colour: string, fallback: string) => {
      ctx.fillStyle = fallback;
      ctx.fillStyle = colour;
      return parseColour(String(ctx.fillStyle)) ?? parseColour(fallback)!;
    };
    const surface = rgb(p.surface, FALLBACK_PALETTE.surface);
    const track = rgb(p.trackA, FALLBACK_PALETTE.trackA);
    const cols = Math.floor(vis?.map_cols ?? 0);
    const rows = Math.floor(vis?.map_rows ?? 0);
    if (cols > 0 && rows > 0 && (vis.map?.length ?? 0) >= cols * rows) {
      const cells = ctx.createImageData(cols, rows);
      for (let i = 0; i < cols * rows; i++) {
        const [r, g, b] = heatColour(vis.map[i], surface, track);
        cells.data.set([r, g, b, 255], i * 4);
      }
      const small = document.createElement('canvas');
      small.width = cols;
      small.height = rows;
      small.getContext('2d')?.putImageData(cells, 0, 0);
      ctx.imageSmoothingEnabled = false;
      ctx.drawImage(small, plot.x, plot.y, plot.w, plot.h);
    }
    ctx.strokeStyle = p.line;
    ctx.lineWidth = 1;
    ctx.strokeRect(plot.x + 0.5, plot.y + 0.5, plot.w - 1, plot.h - 1);
    ctx.font = FONT;
    ctx.fillStyle = p.ink2;
    ctx.textAlign = 'center';
    ctx.textBaseline = 'middle';
    ctx.fillText('Track A', plot.x + plot.w / 2, h - 7);
    ctx.save();
    ctx.translate(8, plot.y + plot.h / 2);
    ctx.rotate(-Math.PI / 2);
    ctx.fillText('Track B', 0, 0);
    ctx.restore();
    // Time axes: A's along the bottom, B's down the left side.
    const secsA = vis?.map_secs_a ?? 0;
    const secsB = vis?.map_secs_b ?? 0;
    ctx.fillStyle = p.ink2;
    for (const t of secsA > 0 ? axisTicks(secsA) : []) {
      const x = plot.x + (t / secsA) * plot.w;
      ctx.fillRect(Math.round(x), plot.y + plot.h, 1, 4);
      ctx.textAlign = t === 0 ? 'left' : x > plot.x + plot.w - 12 ? 'right' : 'center';
      ctx.fillText(minSec(t), x, plot.y + plot.h + 11);
    }
    ctx.textAlign = 'right';
    for (const t of secsB > 0 ? axisTicks(secsB) : []) {
      const y = plot.y + (t / secsB) * plot.h;
      ctx.fillRect(plot.x - 4, Math.round(y), 4, 1);
      ctx.fillText(minSec(t), plot.x - 6, Math.min(Math.max(y, plot.y + 5), plot.y + plot.h - 5));
    }

    const placed = (windows ?? []).map((win) => passageBox(win, vis?.map_secs_a, vis?.map_secs_b, plot));
    boxes.set(canvas, placed);
    ctx.lineWidth = 1.5;
    ctx.textAlign = 'left';
    ctx.textBaseline = 'top';
    placed.forEach((box, i) => {
      if (!box) return;
      // A passage as long as the tracks would be outlined off the plot.
      const x1 = Math.max(plot.x + 1, box.x1);
      const y1 = Math.max(plot.y + 1, box.y1);
      const x2 = Math.min(plot.x + plot.w - 1, box.x2);
      const y2 = Math.min(plot.y + plot.h - 1, box.y2);
      if (x2 <= x1 || y2 <= y1) return;
      ctx.strokeStyle = p.ink;
      ctx.strokeRect(x1, y1, x2 - x1, y2 - y1);
      const label = String(i + 1);
      const tag = ctx.measureText(label).width + 6;
      ctx.fillStyle = p.ink;
      ctx.fillRect(x1, y1, tag, 13);
      ctx.fillStyle = p.surface;
      ctx.fillText(label, x1 + 3, y1 + 2);
    });

    const pick = onPick ?? pickChip;
    canvas.onclick = (event) => {
      const index = boxAt(boxes.get(canvas) ?? [], event.offsetX, event.offsetY);
      if (index >= 0) pick(index);
    };
    canvas.onmousemove = (event) => {
      canvas.style.cursor = boxAt(boxes.get(canvas) ?? [], event.offsetX, event.offsetY) >= 0 ? 'pointer' : '';
    };
  };

  const drawMfccContour: Charts['drawMfccContour'] = (canvas, mfccA, mfccB) => {
    remember(canvas, () => drawMfccContour(canvas, mfccA, mfccB));
    const w = widthOf(canvas, 300);
    const h = 70;
    const ctx = prepare(canvas, w, h);
    if (!ctx) return;
    const p = palette();
    ctx.fillStyle = p.line;
    ctx.fillRect(6, h - 6.5, w - 12, 1);
    const [a, b] = contourLines([mfccA, mfccB], w, h);
    for (const [line, colour] of [
      [a, p.trackA],
      [b, p.trackB],
    ] as const) {
      if (line.length === 0) continue;
      ctx.beginPath();
      line.forEach((pt) => ctx.lineTo(pt.x, pt.y));
      ctx.strokeStyle = colour;
      ctx.lineWidth = 2;
      ctx.lineJoin = 'round';
      ctx.stroke();
    }
  };

  const snapSpinner: Charts['snapSpinner'] = (svg) => {
    const reduced = media('(prefers-reduced-motion: reduce)')?.matches ?? false;
    for (const [selector, forwards] of [
      ['.ring-a', true],
      ['.ring-b', false],
    ] as const) {
      const ring = svg.querySelector<SVGElement>(selector);
      if (!ring) continue;
      // Read where the running animation has it before stopping it there.
      const now = getComputedStyle(ring).transform;
      const m = new DOMMatrix(now && now !== 'none' ? now : undefined);
      const [from, to] = spinnerTurn((Math.atan2(m.b, m.a) * 180) / Math.PI, forwards);
      ring.style.animation = 'none';
      ring.style.transform = `rotate(${to}deg)`;
      if (!reduced) {
        ring.animate?.([{ transform: `rotate(${from}deg)` }, { transform: `rotate(${to}deg)` }], {
          duration: 200,
          easing: 'cubic-bezier(.2,.8,.2,1)',
        });
      }
    }
  };

  // Printing swaps in the fixed palette and back; a theme change or a new
  // width redraws with the new colours and size.
  const setPrinting = (on: boolean) => {
    printing = on;
    redrawAll();
  };
  window.addEventListener('beforeprint', () => setPrinting(true));
  window.addEventListener('afterprint', () => setPrinting(false));
  media('print')?.addEventListener?.('change', (event) => setPrinting(event.matches));
  media('(prefers-color-scheme: dark)')?.addEventListener?.('change', redrawAll);
  new MutationObserver(redrawAll).observe(document.documentElement, {
    attributes: true,
    attributeFilter: ['data-theme'],
  });
  let resizing = 0;
  window.addEventListener('resize', () => {
    cancelAnimationFrame(resizing);
    resizing = requestAnimationFrame(redrawAll);
  });

  return { drawSuperimposedWaveform, drawChromaRadar, drawDtwHeatmap, drawMfccContour, snapSpinner, redrawAll };
}
