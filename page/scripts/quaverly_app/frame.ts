// The page half of the desktop window frame: the page's bar is the title
// bar (drag regions, caption buttons), and on Windows the maximise button's
// place and look go to the shell, which keeps the system's snap layouts on
// a native strip over it.
import type { NativeBridge } from './native';

export type Rgba = [number, number, number, number];

export interface StripLook {
  ground: Rgba;
  ink: Rgba;
  hover: Rgba;
  hover_ink: Rgba;
  press: Rgba;
  max: boolean;
  glyph: number;
  stroke: number;
}

export interface Placement {
  rect: [number, number, number, number] | null;
  look: StripLook | null;
}

const BAR = 'header.nav-bar';
const BRAND = '.nav-brand';
const SVG = 'http://www.w3.org/2000/svg';

export function frameKind(userAgent: string, platform: string): 'phone' | 'mac' | 'drawn' {
  if (/Android|iPhone|iPad/.test(userAgent)) return 'phone';
  return /Mac/.test(platform) || /Macintosh/.test(userAgent) ? 'mac' : 'drawn';
}

// A colour as the browser paints it: one pixel of a scratch canvas, cleared
// first so that an invalid colour reads as transparent. Every change to the
// page measures again, so each document keeps one canvas and the colours it
// has read.
interface Scratch {
  context: CanvasRenderingContext2D | null;
  read: Map<string, Rgba>;
}

const scratches = new WeakMap<Document, Scratch>();
const KEPT_COLOURS = 256;

function scratchFor(doc: Document): Scratch {
  let scratch = scratches.get(doc);
  if (!scratch) {
    const canvas = doc.createElement('canvas');
    canvas.width = 1;
    canvas.height = 1;
    const context = canvas.getContext?.('2d', { willReadFrequently: true }) as CanvasRenderingContext2D | null;
    scratch = { context: context ?? null, read: new Map() };
    scratches.set(doc, scratch);
  }
  return scratch;
}

export function measureColour(doc: Document, colour: string): Rgba {
  const { context, read } = scratchFor(doc);
  if (!context) return [0, 0, 0, 0];
  const known = read.get(colour);
  if (known) return [...known];
  context.clearRect(0, 0, 1, 1);
  context.fillStyle = 'rgba(0, 0, 0, 0)';
  context.fillStyle = colour;
  context.fillRect(0, 0, 1, 1);
  const [r, g, b, a] = context.getImageData(0, 0, 1, 1).data;
  const measured: Rgba = [r, g, b, a / 255];
  if (read.size >= KEPT_COLOURS) read.clear();
  read.set(colour, measured);
  return [...measured];
}

const STYLE = `
${BAR}[data-framed] { -webkit-app-region: drag; app-region: drag; user-select: none; -webkit-user-select: none; }
${BAR}[data-framed] ${BRAND}, ${BAR}[data-framed] ${BRAND} * { -webkit-app-region: drag; app-region: drag; }
${BAR}[data-framed] button, ${BAR}[data-framed] a, ${BAR}[data-framed] input, ${BAR}[data-framed] select {
  -webkit-app-region: no-drag; app-region: no-drag; }
.winctl { display: flex; align-items: stretch; align-self: stretch; margin: -10px -16px -10px 8px; }
.win-btn { display: grid; place-items: center; width: 46px; min-height: 44px; padding: 0; border: 0;
  border-radius: 0; background: transparent; color: var(--ink); cursor: default; }
.win-btn:hover { background: var(--surface-2); }
.win-btn:active { background: var(--line); }
.win-btn.danger:hover { background: #c42b1c; color: #fff; }
.win-btn svg { width: 10px; height: 10px; }
.win-btn .glyph-restore { display: none; }
.win-btn.is-max .glyph-max { display: none; }
.win-btn.is-max .glyph-restore { display: inline; }
`;

function glyph(doc: Document, className: string, paths: string[]): SVGSVGElement {
  const svg = doc.createElementNS(SVG, 'svg');
  svg.setAttribute('viewBox', '0 0 10 10');
  svg.setAttribute('aria-hidden', 'true');
  svg.setAttribute('class', className);
  for (const d of paths) {
    const path = doc.createElementNS(SVG, 'path');
    path.setAttribute('d', d);
    path.setAttribute('fill', 'none');
    path.setAttribute('stroke', 'currentColor');
    path.setAttribute('stroke-width', '1.1');
    svg.append(path);
  }
  return svg;
}

function captionButton(doc: Document, id: string, title: string, glyphs: SVGSVGElement[]): HTMLButtonElement {
  const button = doc.createElement('button');
  button.type = 'button';
  button.id = id;
  button.className = 'win-btn';
  button.title = title;
  button.setAttribute('aria-label', title);
  button.append(...glyphs);
  return button;
}

// Whether a press on the bar starts a window drag: not on anything the
// person can press or type in.
export function dragsWindow(target: Element | null): boolean {
  return !!target && !target.closest('button, a, input, select, textarea, label, [role="button"], [contenteditable]');
}

export interface FrameHost {
  window: Window;
  bridge: NativeBridge;
}

export function startFrame({ window: page, bridge }: FrameHost): void {
  const doc = page.document;
  const root = doc.documentElement;
  const kind = frameKind(page.navigator.userAgent, page.navigator.platform ?? '');
  root.dataset.app = kind === 'phone' ? 'phone' : 'desktop';
  if (kind === 'phone') return;
  root.dataset.frame = kind === 'mac' ? 'mac' : 'drawn';

  const setUp = (bar: HTMLElement) => {
    if (bar.dataset.framed) return;
    bar.dataset.framed = '1';
    const style = doc.createElement('style');
    style.textContent = STYLE;
    doc.head.append(style);
    // Platforms without drag regions move the window on a press on the bar.
    bar.addEventListener('mousedown', (event) => {
      if (event.button !== 0 || !dragsWindow(event.target as Element)) return;
      if (event.detail === 2) void bridge.window('main', 'toggle_maximize').then(refresh, warn);
      else void bridge.window('main', 'start_drag').catch(warn);
    });
    if (kind === 'mac') return;
    const box = doc.createElement('div');
    box.className = 'winctl';
    const min = captionButton(doc, 'winMin', 'Minimise', [glyph(doc, 'glyph-min', ['M0 5.5h10'])]);
    const max = captionButton(doc, 'winMax', 'Maximise', [
      glyph(doc, 'glyph-max', ['M0.55 0.55h8.9v8.9h-8.9z']),
      glyph(doc, 'glyph-restore', ['M2.55 0.55h6.9v6.9', 'M0.55 2.55h6.9v6.9h-6.9z']),
    ]);
    const close = captionButton(doc, 'winClose', 'Close', [glyph(doc, 'glyph-close', ['M0.5 0.5l9 9M9.5 0.5l-9 9'])]);
    close.classList.add('danger');
    box.append(min, max, close);
    bar.append(box);
    min.addEventListener('click', () => void bridge.window('main', 'minimize').catch(warn));
    close.addEventListener('click', () => void bridge.window('main', 'close').catch(warn));
    max.addEventListener('click', () => void bridge.window('main', 'toggle_maximize').then(refresh, warn));
    maxButton = max;
    barElement = bar;
    new ResizeObserver(() => nextFrame(place)).observe(max);
    new MutationObserver(() => nextFrame(place)).observe(doc.body, {
      subtree: true,
      childList: true,
      attributes: true,
      attributeFilter: ['class', 'hidden', 'open'],
    });
    page.matchMedia?.('(prefers-color-scheme: dark)').addEventListener?.('change', () => place());
    page.addEventListener('resize', () => nextFrame(refresh));
    void refresh();
  };

  let maxButton: HTMLButtonElement | null = null;
  let barElement: HTMLElement | null = null;
  let maximised = false;
  let lastSent = '';
  let framePending = new Set<() => void>();

  const warn = (error: unknown) => console.warn('Snap Layouts:', error);

  // Several triggers in one frame make one call.
  const nextFrame = (run: () => void) => {
    if (framePending.has(run)) return;
    framePending.add(run);
    page.requestAnimationFrame(() => {
      framePending.delete(run);
      run();
    });
  };

  const refresh = async () => {
    if (!maxButton) return;
    try {
      maximised = (await bridge.window('main', 'is_maximized')) === true;
    } catch (error) {
      warn(error);
    }
    const label = maximised ? 'Restore' : 'Maximise';
    maxButton.title = label;
    maxButton.setAttribute('aria-label', label);
    maxButton.classList.toggle('is-max', maximised);
    place();
  };

  const place = () => {
    if (!maxButton || !barElement) return;
    const placement = measurePlacement(page, maxButton, barElement, maximised);
    const text = JSON.stringify(placement);
    if (text === lastSent) return;
    lastSent = text;
    bridge.invoke('caption_max', { rect: placement.rect, look: placement.look }).catch(warn);
  };

  const existing = doc.querySelector<HTMLElement>(BAR);
  if (existing) {
    setUp(existing);
    return;
  }
  const watch = new MutationObserver(() => {
    const bar = doc.querySelector<HTMLElement>(BAR);
    if (!bar) return;
    watch.disconnect();
    setUp(bar);
  });
  watch.observe(doc, { childList: true, subtree: true });
}

export function measurePlacement(page: Window, button: HTMLElement, bar: HTMLElement, max: boolean): Placement {
  const doc = page.document;
  const box = button.getBoundingClientRect();
  const x = box.left + box.width / 2;
  const y = box.top + box.height / 2;
  const top = box.width > 0 && box.height > 0 ? doc.elementFromPoint(x, y) : null;
  const shown = !!top && (top === button || button.contains(top)) && !doc.fullscreenElement;
  if (!shown) return { rect: null, look: null };
  const styles = page.getComputedStyle(doc.documentElement);
  const variable = (name: string) => measureColour(doc, styles.getPropertyValue(name).trim());
  return {
    rect: [box.left, box.top, box.width, box.height],
    look: {
      ground: measureColour(doc, page.getComputedStyle(bar).backgroundColor),
      ink: measureColour(doc, page.getComputedStyle(button).color),
      // This page's raised tone is --surface-2.
      hover: variable('--surface-2'),
      hover_ink: variable('--ink'),
      press: variable('--line'),
      max,
      glyph: 10,
      stroke: 1.1,
    },
  };
}
