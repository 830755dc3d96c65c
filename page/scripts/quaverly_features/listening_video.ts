// The listening video: the matching passage of both tracks (A alone, B
// alone, then both together) played on one audio clock and recorded with a
// 1280×720 picture of what is heard, saved as MP4 where the browser can
// record it, else WebM.
import { PREVIEW_SUFFIX } from '../../../ui-wasm/format';
import { saveBlob } from './share_out';
import { CARD_COLOURS as C, cardScoreColour, pctText, SITE_NAME, str, type ShareSummary } from './share_summary';
import { drawColumns, drawDial, fitText, roundRect } from './share_card';
import { wavEnvelope } from './wav_envelope';
import type { ClipEnvelopes } from './engine_client';

export const VIDEO_WIDTH = 1280;
export const VIDEO_HEIGHT = 720;
export const VIDEO_FPS = 30;
export const VIDEO_BITS = 6_000_000;
export const OVERVIEW_COLUMNS = 592;
const LEAD_SECS = 0.1;
const TAIL_SECS = 0.2;
const LIVE_SECS = 1.6;
const DIAL_SECS = 1.5;
const BOTH_GAIN = Math.SQRT1_2;

export interface ClipPlan {
  solo: number;
  both: number;
  total: number;
}

export function proofClipPlan(seconds: number): ClipPlan {
  const L = Math.max(0.5, Number.isFinite(seconds) ? seconds : 0.5);
  const solo = Math.min(5, Math.max(Math.min(3, L), 0.35 * L));
  const both = Math.min(10, L);
  return { solo, both, total: 2 * solo + both };
}

export type Part = 'a' | 'b' | 'both';

export interface MixSegment {
  track: 'a' | 'b';
  part: Part;
  // Seconds from the plan's start; offsets are into the passage.
  at: number;
  offset: number;
  duration: number;
  gain: number;
}

export function proofMixSegments(plan: ClipPlan): MixSegment[] {
  return [
    { track: 'a', part: 'a', at: 0, offset: 0, duration: plan.solo, gain: 1 },
    { track: 'b', part: 'b', at: plan.solo, offset: 0, duration: plan.solo, gain: 1 },
    { track: 'a', part: 'both', at: 2 * plan.solo, offset: 0, duration: plan.both, gain: BOTH_GAIN },
    { track: 'b', part: 'both', at: 2 * plan.solo, offset: 0, duration: plan.both, gain: BOTH_GAIN },
  ];
}

// Which part sounds at t seconds into the plan, and where in the passage.
export function partAt(plan: ClipPlan, t: number): { part: Part; position: number } {
  if (t < plan.solo) return { part: 'a', position: Math.max(0, t) };
  if (t < 2 * plan.solo) return { part: 'b', position: t - plan.solo };
  return { part: 'both', position: Math.min(plan.both, t - 2 * plan.solo) };
}

// Schedules the plan on one audio clock, `startAt` in that clock's seconds.
export function schedule12sProofMix(
  ctx: BaseAudioContext,
  a: AudioBuffer,
  b: AudioBuffer,
  destination: AudioNode,
  startAt: number,
  plan: ClipPlan,
): AudioBufferSourceNode[] {
  return proofMixSegments(plan).map((segment) => {
    const source = ctx.createBufferSource();
    source.buffer = segment.track === 'a' ? a : b;
    const gain = ctx.createGain();
    gain.gain.value = segment.gain;
    source.connect(gain).connect(destination);
    source.start(startAt + segment.at, segment.offset, segment.duration);
    return source;
  });
}

const PREVIEW_NOTE = ` ${PREVIEW_SUFFIX}`;
const SOUND_EXTENSION = /\.(wav|wave|mp3|flac|m4a|aac|alac|ogg|oga|opus|webm|mka|aif|aiff|caf|mp4)$/i;

export function videoTrackName(name: string): string {
  let out = name.trim();
  if (out.endsWith(PREVIEW_NOTE)) out = out.slice(0, -PREVIEW_NOTE.length).trimEnd();
  return out.replace(SOUND_EXTENSION, '');
}

export function partLabel(part: Part, transposed: boolean): string {
  if (part === 'a') return 'Track A alone';
  if (part === 'b') return transposed ? "Track B alone, in track A's key" : 'Track B alone';
  return 'Both together';
}

const RECORDING_TYPES = [
  'video/mp4;codecs=avc1.42E01E,mp4a.40.2',
  'video/mp4;codecs=avc1,mp4a',
  'video/mp4',
  'video/webm;codecs=vp9,opus',
  'video/webm;codecs=vp8,opus',
  'video/webm',
];

export function recordingType(supported: (type: string) => boolean): { mimeType: string; extension: 'mp4' | 'webm' } | null {
  for (const type of RECORDING_TYPES) {
    if (supported(type)) return { mimeType: type, extension: type.startsWith('video/mp4') ? 'mp4' : 'webm' };
  }
  return null;
}

export const easeOutCubic = (x: number): number => 1 - (1 - Math.min(1, Math.max(0, x))) ** 3;

const clock = (secs: number) => {
  const s = Math.max(0, secs);
  const minutes = Math.floor(s / 60);
  return `${minutes}:${(s - minutes * 60).toFixed(1).padStart(4, '0')}`;
};

// --- One frame -------------------------------------------------------------

const TEXT = 'Figtree, "Figtree fallback", Arial, sans-serif';
const MONO = '"Cascadia Mono", ui-monospace, monospace';

interface FrameInput {
  data: ShareSummary;
  plan: ClipPlan;
  t: number;
  a: AudioBuffer;
  b: AudioBuffer;
  // The passage's envelopes, one column per pixel of the overview.
  overview: ClipEnvelopes;
}

const panel = (ctx: CanvasRenderingContext2D, x: number, y: number, w: number, h: number, fill: string, stroke?: string) =>
  roundRect(ctx, x, y, w, h, 8, fill, stroke, 2);

function label(ctx: CanvasRenderingContext2D, text: string, x: number, y: number, font: string, colour: string, maxWidth: number, align: CanvasTextAlign = 'left') {
  ctx.font = font;
  ctx.fillStyle = colour;
  ctx.textAlign = align;
  ctx.fillText(fitText(text, maxWidth, (s) => ctx.measureText(s).width), x, y);
}

// Root-mean-square level of a buffer around a time, 0..1.
function levelAt(buffer: AudioBuffer, secs: number): number {
  const data = buffer.getChannelData(0);
  const centre = Math.floor(secs * buffer.sampleRate);
  const half = Math.floor(0.025 * buffer.sampleRate);
  let sum = 0;
  let n = 0;
  for (let i = Math.max(0, centre - half); i < Math.min(data.length, centre + half); i++) {
    sum += data[i] * data[i];
    n++;
  }
  return n ? Math.sqrt(sum / n) : 0;
}

function liveWave(ctx: CanvasRenderingContext2D, buffer: AudioBuffer, centre: number, x: number, mid: number, w: number, scale: number, colour: string) {
  const data = buffer.getChannelData(0);
  const rate = buffer.sampleRate;
  const from = (centre - LIVE_SECS / 2) * rate;
  const per = (LIVE_SECS * rate) / w;
  ctx.fillStyle = colour;
  for (let px = 0; px < w; px++) {
    const i0 = Math.floor(from + px * per);
    const i1 = Math.floor(from + (px + 1) * per);
    let lo = 0;
    let hi = 0;
    for (let i = Math.max(0, i0); i < Math.min(data.length, i1); i++) {
      if (data[i] < lo) lo = data[i];
      if (data[i] > hi) hi = data[i];
    }
    ctx.fillRect(x + px, mid - hi * scale, 1, Math.max(1, (hi - lo) * scale));
  }
}

export function drawListeningFrame(ctx: CanvasRenderingContext2D, f: FrameInput) {
  const { data, plan, t } = f;
  const W = VIDEO_WIDTH;
  const H = VIDEO_HEIGHT;
  const { part, position } = partAt(plan, t);
  const transposed = data.transposed !== false;
  ctx.textBaseline = 'alphabetic';
  ctx.fillStyle = C.background;
  ctx.fillRect(0, 0, W, H);
  ctx.strokeStyle = C.border;
  ctx.lineWidth = 2;
  ctx.strokeRect(1, 1, W - 2, H - 2);

  // Title and the pill naming the part.
  label(ctx, 'Quaverly · listening clip', 48, 58, `600 28px ${TEXT}`, C.ink, 520);
  const pill = partLabel(part, transposed);
  ctx.font = `600 18px ${TEXT}`;
  const pillW = ctx.measureText(pill).width + 36;
  panel(ctx, 400, 32, pillW, 36, C.panel, part === 'a' ? C.trackA : part === 'b' ? C.trackB : C.low);
  label(ctx, pill, 418, 56, `600 18px ${TEXT}`, C.ink, pillW);

  // Track rows, the one playing lit with a level meter and its song time.
  const rows: ['A' | 'B', string, string, AudioBuffer, number][] = [
    ['A', str(data.trackAName) || 'Track A', C.trackA, f.a, Number(data.trackAStart) || 0],
    ['B', str(data.trackBName) || 'Track B', C.trackB, f.b, Number(data.trackBStart) || 0],
  ];
  rows.forEach(([which, name, colour, buffer, start], i) => {
    const y = 92 + i * 72;
    const lit = part === 'both' || part === which.toLowerCase();
    panel(ctx, 48, y, 800, 60, lit ? '#242424' : C.panel, lit ? colour : undefined);
    label(ctx, `${which}: `, 68, y + 38, `700 22px ${TEXT}`, lit ? C.ink : C.ink2, 40);
    label(ctx, videoTrackName(name), 100, y + 38, `600 22px ${TEXT}`, lit ? colour : C.ink2, 520);
    if (lit) {
      const level = Math.min(1, levelAt(buffer, position) * 4);
      for (let bar = 0; bar < 5; bar++) {
        ctx.fillStyle = level > bar / 5 ? colour : C.border;
        const h = 10 + bar * 6;
        ctx.fillRect(648 + bar * 12, y + 46 - h, 8, h);
      }
      label(ctx, clock(start + position), 828, y + 38, `400 20px ${MONO}`, C.ink, 120, 'right');
    }
  });

  // Score dial, filling over the first moments.
  const score = Number(data.quaverlyScore) || 0;
  drawDial(
    ctx,
    { scoreText: pctText(score), scoreColour: cardScoreColour(score), scoreFraction: Math.min(1, Math.max(0, score / 100)) },
    1080,
    158,
    86,
    14,
    Math.min(1, Math.max(0, score / 100)) * easeOutCubic(t / DIAL_SECS),
  );
  label(ctx, str(data.verdictLabel), 1080, 276, `600 18px ${TEXT}`, C.ink, 300, 'center');

  // The whole passage, the played part bright, and a playhead.
  const top = 296;
  panel(ctx, 48, top, 1184, 110, C.panel);
  const passage = Math.max(1e-6, Math.min(f.a.duration, f.b.duration));
  const playhead = Math.min(1, position / passage);
  const heard = { a: part === 'b' ? null : f.overview.a, b: part === 'a' ? null : f.overview.b };
  ctx.save();
  ctx.translate(48, 0);
  ctx.scale(2, 1);
  ctx.globalAlpha = 0.3;
  drawColumns(ctx, heard, 0, top + 55, 48);
  ctx.globalAlpha = 1;
  ctx.beginPath();
  ctx.rect(0, top, OVERVIEW_COLUMNS * playhead, 110);
  ctx.clip();
  drawColumns(ctx, heard, 0, top + 55, 48);
  ctx.restore();
  const headX = 48 + 1184 * playhead;
  ctx.fillStyle = C.ink;
  ctx.fillRect(headX - 1, top, 2, 110);

  // 1.6 s of the real samples around the playhead.
  const live = 420;
  panel(ctx, 48, live, 1184, 140, C.panel);
  ctx.save();
  ctx.beginPath();
  ctx.rect(48, live, 1184, 140);
  ctx.clip();
  if (part !== 'b') {
    ctx.globalAlpha = part === 'both' ? 0.75 : 1;
    liveWave(ctx, f.a, position, 48, live + 70, 1184, 60, C.trackA);
  }
  if (part !== 'a') {
    ctx.globalAlpha = part === 'both' ? 0.75 : 1;
    liveWave(ctx, f.b, position, 48, live + 70, 1184, 60, C.trackB);
  }
  ctx.restore();
  ctx.fillStyle = C.ink2;
  ctx.fillRect(48 + 592 - 1, live, 2, 140);
  label(ctx, `${position.toFixed(1)} s into the passage`, 64, live + 130, `400 16px ${MONO}`, C.ink2, 400);

  // The three parts as a timeline.
  const line = 596;
  const widths = [plan.solo, plan.solo, plan.both].map((s) => (s / plan.total) * 1184);
  const names: [Part, string, string][] = [
    ['a', 'A alone', C.trackA],
    ['b', 'B alone', C.trackB],
    ['both', 'Both together', C.low],
  ];
  let x = 48;
  names.forEach(([p, text, colour], i) => {
    const on = p === part;
    panel(ctx, x + 2, line, widths[i] - 4, 30, on ? colour : C.panel);
    label(ctx, text, x + widths[i] / 2, line + 21, `600 15px ${TEXT}`, on ? C.background : C.ink2, widths[i] - 12, 'center');
    x += widths[i];
  });
  ctx.fillStyle = C.ink;
  ctx.fillRect(48 + (Math.min(t, plan.total) / plan.total) * 1184 - 1, line - 4, 2, 38);

  // Sub-scores and the site.
  const subs = `Harmony ${pctText(data.harmonicPct)}  ·  Melody ${pctText(data.melodyPct)}  ·  Sound ${pctText(data.timbrePct)}  ·  Rhythm ${pctText(data.patternPct)}`;
  label(ctx, subs, 48, 676, `400 20px ${TEXT}`, C.ink, 900);
  label(ctx, SITE_NAME, 1232, 676, `600 20px ${TEXT}`, C.ink2, 300, 'right');
}

// --- Recording ---------------------------------------------------------------

export const VIDEO_FILE = 'quaverly_listening_clip';

async function fetchBytes(address: string): Promise<ArrayBuffer> {
  const answer = await fetch(address);
  if (!answer.ok) throw new Error('clip missing');
  return answer.arrayBuffer();
}

// The saved video's object address, or "" when it could not be made (the
// reason goes to the console; the panel says that it failed).
export async function export12sProofClip(
  audioSliceAUrl: string,
  audioSliceBUrl: string,
  data: ShareSummary,
  onProgress?: (pct: number) => void,
): Promise<string> {
  try {
    return await recordProofClip(audioSliceAUrl, audioSliceBUrl, data ?? {}, onProgress);
  } catch (reason) {
    console.warn('Quaverly: the listening clip could not be recorded.', reason);
    return '';
  }
}

async function recordProofClip(
  audioSliceAUrl: string,
  audioSliceBUrl: string,
  data: ShareSummary,
  onProgress?: (pct: number) => void,
): Promise<string> {
  if (!audioSliceAUrl || !audioSliceBUrl) throw new Error('The listening clips are not available.');
  const type = recordingType((t) => typeof MediaRecorder !== 'undefined' && MediaRecorder.isTypeSupported(t));
  if (!type) throw new Error('This browser cannot record video.');
  const [bytesA, bytesB] = await Promise.all([fetchBytes(audioSliceAUrl), fetchBytes(audioSliceBUrl)]);
  // Already one column per pixel of the panel, drawn as they are on every frame.
  const overview = { a: wavEnvelope(new Uint8Array(bytesA), OVERVIEW_COLUMNS), b: wavEnvelope(new Uint8Array(bytesB), OVERVIEW_COLUMNS) };
  const audio = new AudioContext();
  try {
    await audio.resume();
    const [a, b] = await Promise.all([audio.decodeAudioData(bytesA), audio.decodeAudioData(bytesB)]);
    const plan = proofClipPlan(Math.min(a.duration, b.duration));
    const sound = audio.createMediaStreamDestination();

    const canvas = document.createElement('canvas');
    canvas.width = VIDEO_WIDTH;
    canvas.height = VIDEO_HEIGHT;
    const ctx = canvas.getContext('2d');
    if (!ctx) throw new Error('No canvas to draw the video on.');
    await Promise.all([`600 28px ${TEXT}`, `700 22px ${TEXT}`, `400 20px ${TEXT}`, `400 20px ${MONO}`].map((font) => document.fonts?.load(font).catch(() => [])));
    const draw = (t: number) => drawListeningFrame(ctx, { data, plan, t, a, b, overview });
    draw(0);

    const stream = new MediaStream([...canvas.captureStream(VIDEO_FPS).getVideoTracks(), ...sound.stream.getAudioTracks()]);
    const recorder = new MediaRecorder(stream, { mimeType: type.mimeType, videoBitsPerSecond: VIDEO_BITS });
    const chunks: Blob[] = [];
    recorder.ondataavailable = (event) => {
      if (event.data.size > 0) chunks.push(event.data);
    };
    const stopped = new Promise<void>((resolve) => (recorder.onstop = () => resolve()));
    recorder.start(250);

    const startAt = audio.currentTime + LEAD_SECS;
    schedule12sProofMix(audio, a, b, sound, startAt, plan);
    const end = startAt + plan.total + TAIL_SECS;
    await new Promise<void>((resolve) => {
      // A timer, not animation frames: those stop in a hidden tab.
      const timer = setInterval(() => {
        const t = audio.currentTime - startAt;
        draw(Math.max(0, Math.min(plan.total, t)));
        onProgress?.(Math.max(0, Math.min(100, (t / plan.total) * 100)));
        if (audio.currentTime >= end) {
          clearInterval(timer);
          resolve();
        }
      }, 1000 / VIDEO_FPS);
    });
    recorder.stop();
    await stopped;
    stream.getTracks().forEach((track) => track.stop());
    const blob = new Blob(chunks, { type: type.mimeType.split(';')[0] });
    if (blob.size === 0) throw new Error('The listening clip could not be recorded.');
    onProgress?.(100);
    return saveBlob(blob, `${VIDEO_FILE}.${type.extension}`);
  } finally {
    void audio.close().catch(() => undefined);
  }
}
