// The share summary the interface builds from a report and hands to the
// card, the Markdown table, the proof link and the listening video. Every
// member is optional: a link may carry any subset.
import { percent } from '../../../ui-wasm/format';

export type CardSize = 'wide' | 'square' | 'story';

export interface CardOptions {
  size?: string;
  names?: boolean;
  details?: boolean;
}

export interface ShareSummary {
  quaverlyScore?: number;
  verdictLabel?: string;
  harmonicPct?: number;
  melodyPct?: number;
  timbrePct?: number;
  patternPct?: number;
  sharedRecording?: string;
  trackAName?: string;
  trackBName?: string;
  trackATime?: string;
  trackBTime?: string;
  keyA?: string;
  keyB?: string;
  transposition?: string;
  bpmA?: number;
  bpmB?: number;
  trackAStart?: number;
  trackBStart?: number;
  transposed?: boolean;
  hashA?: string;
  hashB?: string;
  card?: CardOptions;
}

// The site name printed on cards and videos.
export const SITE_NAME = 'quaverly.app';

export const num = (x: unknown): number | null => (typeof x === 'number' && Number.isFinite(x) ? x : null);
export const str = (x: unknown): string => (typeof x === 'string' ? x : '');

// A whole percentage as the engine's texts print it; "--" when unknown.
export const pctText = (x: unknown): string => percent(num(x));

export function cardSize(card: CardOptions | undefined): CardSize {
  return card?.size === 'square' || card?.size === 'story' ? card.size : 'wide';
}

// Names at most `max` characters (whole characters, not UTF-16 halves).
export function cutName(name: string, max = 40): string {
  const chars = Array.from(name);
  return chars.length > max ? chars.slice(0, max).join('').trimEnd() + '…' : name;
}

export interface CardFacts {
  size: CardSize;
  nameA: string;
  nameB: string;
  timeA: string;
  timeB: string;
  scoreText: string;
  scoreColour: string;
  scoreFraction: number;
  verdict: string;
  subScores: string[];
  sharedRecording: string;
  hashLine: string;
  hashes: boolean;
  details: boolean;
}

export const CARD_COLOURS = {
  background: '#141414',
  border: '#2F2F2F',
  panel: '#1C1C1C',
  trackA: '#1490B9',
  trackB: '#D2590D',
  low: '#7ECFA4',
  mid: '#EE8A33',
  high: '#F87171',
  ink: '#FFFFFF',
  ink2: '#A3A3A3',
} as const;

// Chosen on the unrounded score: 49.6 prints "50%" but stays green.
export function cardScoreColour(score: number): string {
  if (score < 50) return CARD_COLOURS.low;
  if (score < 80) return CARD_COLOURS.mid;
  return CARD_COLOURS.high;
}

export function cardFacts(summary: ShareSummary): CardFacts {
  const names = summary.card?.names !== false;
  const details = summary.card?.details !== false;
  const score = num(summary.quaverlyScore) ?? 0;
  const hashes = details && !!summary.hashA && !!summary.hashB;
  return {
    size: cardSize(summary.card),
    nameA: cutName(names ? str(summary.trackAName) || 'Track A' : 'Track A'),
    nameB: cutName(names ? str(summary.trackBName) || 'Track B' : 'Track B'),
    timeA: details ? str(summary.trackATime) : '',
    timeB: details ? str(summary.trackBTime) : '',
    scoreText: pctText(score),
    scoreColour: cardScoreColour(score),
    scoreFraction: Math.min(1, Math.max(0, score / 100)),
    verdict: str(summary.verdictLabel),
    subScores: details
      ? [
          `Harmony ${pctText(summary.harmonicPct)}`,
          `Melody ${pctText(summary.melodyPct)}`,
          `Sound ${pctText(summary.timbrePct)}`,
          `Rhythm ${pctText(summary.patternPct)}`,
        ]
      : [],
    sharedRecording: str(summary.sharedRecording),
    hashLine: hashes ? `SHA-256 A: ${summary.hashA}…  ·  SHA-256 B: ${summary.hashB}…` : '',
    hashes,
    details,
  };
}
