// The result card: a wide (1200×630), square (1080×1080) or story
// (1080×1920) picture of the score, the two tracks, the matching passage's
// real waveforms and the sub-scores, in the shipped type faces.
import { envelopeColumns } from './charts';
import type { ClipEnvelopes } from './engine_client';
import { CARD_COLOURS as C, cardFacts, type CardFacts, type CardSize, SITE_NAME, type ShareSummary } from './share_summary';

export const CARD_SIZES: Record<CardSize, [number, number]> = {
  wide: [1200, 630],
  square: [1080, 1080],
  story: [1080, 1920],
};

const TEXT = 'Figtree, "Figtree fallback", Arial, sans-serif';
const MONO = '"Cascadia Mono", ui-monospace, monospace';
export const CARD_FONTS = [`600 24px ${TEXT}`, `700 24px ${TEXT}`, `400 24px ${TEXT}`, `400 24px ${MONO}`];

// Shortened two characters at a time until it fits, ending in "…".
export function fitText(text: string, maxWidth: number, measure: (t: string) => number): string {
  if (measure(text) <= maxWidth) return text;
  let chars = Array.from(text);
  while (chars.length > 0) {
    chars = chars.slice(0, Math.max(0, chars.length - 2));
    const shorter = chars.join('').trimEnd() + '…';
    if (measure(shorter) <= maxWidth) return shorter;
  }
  return '…';
}

type Ctx = CanvasRenderingContext2D;

export function roundRect(ctx: Ctx, x: number, y: number, w: number, h: number, r: number, fill: string, stroke?: string, line = 1) {
  ctx.beginPath();
  ctx.moveTo(x + r, y);
  ctx.arcTo(x + w, y, x + w, y + h, r);
  ctx.arcTo(x + w, y + h, x, y + h, r);
  ctx.arcTo(x, y + h, x, y, r);
  ctx.arcTo(x, y, x + w, y, r);
  ctx.closePath();
  ctx.fillStyle = fill;
  ctx.fill();
  if (stroke) {
    ctx.strokeStyle = stroke;
    ctx.lineWidth = line;
    ctx.stroke();
  }
}

function text(ctx: Ctx, value: string, x: number, y: number, font: string, colour: string, maxWidth: number, align: CanvasTextAlign = 'left') {
  ctx.font = font;
  ctx.fillStyle = colour;
  ctx.textAlign = align;
  ctx.textBaseline = 'alphabetic';
  ctx.fillText(fitText(value, maxWidth, (t) => ctx.measureText(t).width), x, y);
}

export function drawDial(ctx: Ctx, facts: Pick<CardFacts, 'scoreText' | 'scoreColour' | 'scoreFraction'>, cx: number, cy: number, r: number, line: number, fraction = facts.scoreFraction) {
  ctx.lineWidth = line;
  ctx.lineCap = 'butt';
  ctx.strokeStyle = C.border;
  ctx.beginPath();
  ctx.arc(cx, cy, r, 0, Math.PI * 2);
  ctx.stroke();
  if (fraction > 0) {
    ctx.strokeStyle = facts.scoreColour;
    ctx.beginPath();
    ctx.arc(cx, cy, r, -Math.PI / 2, -Math.PI / 2 + fraction * Math.PI * 2);
    ctx.stroke();
  }
  ctx.font = `400 ${Math.round(r * 0.5)}px ${MONO}`;
  ctx.fillStyle = facts.scoreColour;
  ctx.textAlign = 'center';
  ctx.textBaseline = 'middle';
  ctx.fillText(facts.scoreText, cx, cy);
  ctx.textBaseline = 'alphabetic';
}

// A up and B down from the middle line, one column per pixel.
export function drawEnvelopes(ctx: Ctx, clips: ClipEnvelopes, x: number, mid: number, columns: number, scale: number) {
  const cut = (envelope: Float32Array | null) => (envelope ? envelopeColumns(envelope, columns) : null);
  drawColumns(ctx, { a: cut(clips.a), b: cut(clips.b) }, x, mid, scale);
}

// Envelopes already cut to one column per pixel.
export function drawColumns(ctx: Ctx, columns: ClipEnvelopes, x: number, mid: number, scale: number) {
  const { a, b } = columns;
  if (a) {
    ctx.fillStyle = C.trackA;
    for (let c = 0; c < a.length; c++) ctx.fillRect(x + c, mid - a[c] * scale, 1, Math.max(1, a[c] * scale));
  }
  if (b) {
    ctx.fillStyle = C.trackB;
    for (let c = 0; c < b.length; c++) ctx.fillRect(x + c, mid, 1, Math.max(1, b[c] * scale));
  }
}

const hasClips = (clips: ClipEnvelopes | null): clips is ClipEnvelopes => !!clips && (!!clips.a || !!clips.b);

function drawFrame(ctx: Ctx, w: number, h: number) {
  ctx.fillStyle = C.background;
  ctx.fillRect(0, 0, w, h);
  ctx.strokeStyle = C.border;
  ctx.lineWidth = 2;
  ctx.strokeRect(1, 1, w - 2, h - 2);
}

function hashPill(ctx: Ctx, x: number, y: number, w: number, h: number, size: number) {
  roundRect(ctx, x, y, w, h, h / 2, C.panel, C.border);
  ctx.fillStyle = C.low;
  ctx.beginPath();
  ctx.arc(x + h / 2, y + h / 2, h * 0.16, 0, Math.PI * 2);
  ctx.fill();
  text(ctx, 'File hashes included', x + h * 0.9, y + h / 2 + size * 0.35, `600 ${size}px ${TEXT}`, C.ink, w - h);
}

function trackRow(ctx: Ctx, which: 'A' | 'B', name: string, time: string, x: number, y: number, w: number, h: number, size: number, timeX: number) {
  roundRect(ctx, x, y, w, h, 8, C.panel);
  const base = y + h / 2 + size * 0.35;
  const pad = Math.round(h * 0.3);
  const nameRoom = (time ? timeX - 16 : x + w - pad) - (x + pad);
  ctx.font = `700 ${size}px ${TEXT}`;
  const label = `${which}: `;
  const labelWidth = ctx.measureText(label).width;
  text(ctx, label, x + pad, base, `700 ${size}px ${TEXT}`, C.ink, labelWidth + 1);
  text(ctx, name, x + pad + labelWidth, base, `600 ${size}px ${TEXT}`, which === 'A' ? C.trackA : C.trackB, nameRoom - labelWidth);
  if (time) text(ctx, time, timeX, base, `400 ${Math.round(size * 0.9)}px ${MONO}`, C.ink2, x + w - timeX - pad);
}

function drawWide(ctx: Ctx, f: CardFacts, clips: ClipEnvelopes | null) {
  const [w] = CARD_SIZES.wide;
  text(ctx, 'Quaverly · comparison', 48, 56, `600 24px ${TEXT}`, C.ink, 600);
  if (f.hashes) hashPill(ctx, w - 240, 32, 192, 32, 14);
  trackRow(ctx, 'A', f.nameA, f.timeA, 48, 88, 700, 56, 20, 600);
  trackRow(ctx, 'B', f.nameB, f.timeB, 48, 156, 700, 56, 20, 600);
  drawDial(ctx, f, 960, 160, 80, 14);
  text(ctx, f.verdict, 48, 252, `600 22px ${TEXT}`, C.ink, 700);
  if (f.details) {
    roundRect(ctx, 48, 276, 1104, 180, 8, C.panel);
    if (hasClips(clips)) {
      drawEnvelopes(ctx, clips, 64, 366, 1072, 80);
    } else {
      text(ctx, 'No matching passage to show', 600, 372, `400 20px ${TEXT}`, C.ink2, 1000, 'center');
    }
    text(ctx, f.subScores.join('  ·  '), 48, 496, `400 20px ${TEXT}`, C.ink, 1104);
    if (f.sharedRecording) {
      text(ctx, `Shared recording found: ${f.sharedRecording}`, 48, 522, `600 18px ${TEXT}`, C.high, 1104);
    }
    if (f.hashLine) text(ctx, f.hashLine, 48, 550, `400 16px ${MONO}`, C.ink2, 1104);
  } else {
    if (f.sharedRecording) {
      text(ctx, `Shared recording found: ${f.sharedRecording}`, 48, 300, `600 18px ${TEXT}`, C.high, 1104);
    }
    text(ctx, SITE_NAME, 48, 590, `600 20px ${TEXT}`, C.ink2, 1104);
  }
}

interface Block {
  height: number;
  draw(top: number): void;
}

// Square and story: the same facts stacked and centred.
function drawTall(ctx: Ctx, f: CardFacts, clips: ClipEnvelopes | null, size: 'square' | 'story') {
  const [w, h] = CARD_SIZES[size];
  const story = size === 'story';
  const gap = story ? 56 : 30;
  const margin = 60;
  const inner = w - 2 * margin;
  const cx = w / 2;
  const rowH = story ? 96 : 76;
  let radius = story ? 200 : 140;
  const line = story ? 28 : 20;
  const big = story ? 44 : 36;
  const body = story ? 32 : 26;
  const blocks: Block[] = [];

  blocks.push({
    height: big,
    draw: (top) => text(ctx, 'Quaverly · comparison', cx, top + big * 0.8, `600 ${big}px ${TEXT}`, C.ink, inner, 'center'),
  });
  blocks.push({
    height: 2 * rowH + 12,
    draw: (top) => {
      const rowSize = story ? 30 : 26;
      const timeX = f.timeA || f.timeB ? margin + inner - (story ? 230 : 190) : margin + inner;
      trackRow(ctx, 'A', f.nameA, f.timeA, margin, top, inner, rowH, rowSize, timeX);
      trackRow(ctx, 'B', f.nameB, f.timeB, margin, top + rowH + 12, inner, rowH, rowSize, timeX);
    },
  });
  const dial: Block = { height: 2 * radius + line, draw: (top) => drawDial(ctx, f, cx, top + radius + line / 2, radius, line) };
  blocks.push(dial);
  if (f.verdict) {
    blocks.push({
      height: big,
      draw: (top) => text(ctx, f.verdict, cx, top + big * 0.8, `600 ${big}px ${TEXT}`, C.ink, inner, 'center'),
    });
  }
  if (f.details && hasClips(clips)) {
    const panelH = story ? 260 : 150;
    blocks.push({
      height: panelH,
      draw: (top) => {
        roundRect(ctx, margin, top, inner, panelH, 8, C.panel);
        drawEnvelopes(ctx, clips, margin + 16, top + panelH / 2, inner - 32, panelH / 2 - 12);
      },
    });
  }
  if (f.subScores.length === 4) {
    const lineH = Math.round(body * 1.5);
    blocks.push({
      height: 2 * lineH,
      draw: (top) => {
        const font = `400 ${body}px ${TEXT}`;
        text(ctx, `${f.subScores[0]}  ·  ${f.subScores[1]}`, cx, top + body, font, C.ink, inner, 'center');
        text(ctx, `${f.subScores[2]}  ·  ${f.subScores[3]}`, cx, top + lineH + body, font, C.ink, inner, 'center');
      },
    });
  }
  if (f.sharedRecording) {
    const small = story ? 28 : 22;
    blocks.push({
      height: Math.round(small * 1.4),
      draw: (top) =>
        text(ctx, `Shared recording found: ${f.sharedRecording}`, cx, top + small, `600 ${small}px ${TEXT}`, C.high, inner, 'center'),
    });
  }

  // With every fact on a square card the stack would run into the hash
  // line: the dial gives up what is missing, down to half its size.
  const first = f.hashes ? 72 : 60;
  const height = () => blocks.reduce((sum, b) => sum + b.height, 0) + gap * (blocks.length - 1);
  const over = height() - (h - 110 - first);
  if (over > 0) {
    radius = Math.max(radius / 2, radius - Math.ceil(over / 2));
    dial.height = 2 * radius + line;
  }
  const total = height();
  let top = Math.max(first, (h - 110 - total) / 2);
  for (const block of blocks) {
    block.draw(top);
    top += block.height + gap;
  }
  const small = story ? 22 : 18;
  if (f.hashLine) text(ctx, f.hashLine, cx, h - 92, `400 ${small}px ${MONO}`, C.ink2, inner, 'center');
  text(ctx, SITE_NAME, cx, h - 48, `600 ${small + 4}px ${TEXT}`, C.ink2, inner, 'center');
  if (f.hashes) hashPill(ctx, cx - 120, 18, 240, 36, 17);
}

export function drawCard(canvas: HTMLCanvasElement, summary: ShareSummary, clips: ClipEnvelopes | null): HTMLCanvasElement {
  const f = cardFacts(summary);
  const [w, h] = CARD_SIZES[f.size];
  canvas.width = w;
  canvas.height = h;
  const ctx = canvas.getContext('2d');
  if (!ctx) return canvas;
  drawFrame(ctx, w, h);
  if (f.size === 'wide') drawWide(ctx, f, clips);
  else drawTall(ctx, f, clips, f.size);
  return canvas;
}
