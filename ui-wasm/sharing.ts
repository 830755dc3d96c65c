// What leaves the page when a result is shared: the share summary, the share
// text, the social links, the check record, and the check of a shared
// result against the files analysed now. Pure functions over the report.
import type { CardSize, ShareSummary } from '../page/scripts/quaverly_features/share_summary';
import { fixed, PREVIEW_SUFFIX, timeRange } from './format';
import type { SimilarityReport, TimestampWindow } from './records';
import type { ListeningClipData } from './service';
import { QUAVERLY_VERSION } from './settings';
import { isObject } from '../shared-ts/values';

export type { CardSize, ShareSummary };

export interface CardSetup {
  size: CardSize;
  names: boolean;
  details: boolean;
}

export const START_SETUP: CardSetup = { size: 'wide', names: true, details: true };

// The page services behind the share sheet, the recent list and the shared
// result; each may be missing in an older page script.
export interface SharingServices {
  encodeProofHash(payload: unknown): string;
  decodeProofHash(hash: string): Promise<unknown>;
  proofUrl(hash: string): string;
  copyProofPermalink(hash: string): Promise<boolean>;
  hashArrayBuffer(bytes: ArrayBuffer): Promise<string>;
  // `withClips` false leaves out the engine's clips (a reopened case has none).
  debateCardDataUrl(summary: ShareSummary, withClips?: boolean): Promise<string>;
  copyDebateCardPng(summary: ShareSummary, withClips?: boolean): Promise<boolean>;
  downloadDebateCardPng(summary: ShareSummary, withClips?: boolean): Promise<boolean>;
  canShareNative(): boolean;
  shareNative(summary: ShareSummary, url: string, text: string, withClips?: boolean): Promise<boolean>;
  copyMarkdownTable(summary: ShareSummary): Promise<boolean>;
  saveCase(reportJson: string): Promise<boolean>;
  listCases(): Promise<string>;
  loadCase(id: number): Promise<string>;
  deleteCase(id: number): Promise<boolean>;
}

// The account's stores, published by the account page script once it has them.
export interface ShareStoreGlobal {
  save(payload: ShareSummary): Promise<string>;
  link(id: string): string;
}

export interface RecordsGlobal {
  download(record: CheckRecord): Promise<unknown>;
}

export const sharing = (): Partial<SharingServices> =>
  (window as unknown as { Quaverly?: Partial<SharingServices> }).Quaverly ?? {};
export const shareStore = (): ShareStoreGlobal | undefined =>
  (window as unknown as { QuaverlyShare?: ShareStoreGlobal }).QuaverlyShare;
export const recordsStore = (): RecordsGlobal | undefined =>
  (window as unknown as { QuaverlyRecords?: RecordsGlobal }).QuaverlyRecords;

function sharedRecordingText(report: SimilarityReport): string | null {
  const w: TimestampWindow | null = report.sample?.window ?? null;
  if (!w || report.sample.detected !== true) return null;
  return `A ${timeRange(w.track_a_start_sec, w.track_a_end_sec)} reused in B ${timeRange(w.track_b_start_sec, w.track_b_end_sec)}`;
}

export type ReportFigures = Omit<ListeningClipData, 'trackAStart' | 'trackBStart' | 'transposed'>;

// The names, scores and most alike passage that the share card and the
// listening clip both print.
export function reportFigures(report: SimilarityReport): ReportFigures {
  const w = report.peak_overlap_window;
  return {
    trackAName: report.track_a_meta.filename,
    trackBName: report.track_b_meta.filename,
    quaverlyScore: report.quaverly_score_pct,
    verdictLabel: report.quaverly_verdict_label,
    harmonicPct: report.harmonic.harmonic_match_pct,
    melodyPct: report.melody.melody_match_pct,
    timbrePct: report.timbre.texture_match_pct,
    patternPct: report.rhythm.pattern_match_pct,
    trackATime: timeRange(w.track_a_start_sec, w.track_a_end_sec),
    trackBTime: timeRange(w.track_b_start_sec, w.track_b_end_sec),
  };
}

export function shareSummary(report: SimilarityReport, setup: CardSetup): ShareSummary {
  const a = report.track_a_meta;
  const b = report.track_b_meta;
  // The times stay after the details, so an encoded link reads as before.
  const { trackATime, trackBTime, ...figures } = reportFigures(report);
  const summary: ShareSummary = {
    ...figures,
    ...(setup.names ? {} : { trackAName: 'Track A', trackBName: 'Track B' }),
    bpmA: a.detected_bpm,
    bpmB: b.detected_bpm,
    keyA: a.detected_key,
    keyB: b.detected_key,
    transposition: report.harmonic.transposition_description,
    trackATime,
    trackBTime,
    card: { size: setup.size, names: setup.names, details: setup.details },
  };
  const shared = sharedRecordingText(report);
  if (shared) summary.sharedRecording = shared;
  const hashA = typeof a.sha256_hex === 'string' ? a.sha256_hex : '';
  const hashB = typeof b.sha256_hex === 'string' ? b.sha256_hex : '';
  if (hashA.length >= 12 && hashB.length >= 12) {
    summary.hashA = hashA.slice(0, 12);
    summary.hashB = hashB.slice(0, 12);
  }
  return summary;
}

// A display name as people say it: no preview note, no file extension.
export function spokenName(name: string): string {
  return name
    .replace(PREVIEW_SUFFIX, '')
    .trim()
    .replace(/\.[A-Za-z0-9]{2,4}$/, '');
}

export function shareText(report: SimilarityReport, names: boolean): string {
  const score = fixed(report.quaverly_score_pct, 0);
  const verdict = (report.quaverly_verdict_label ?? '').toLowerCase();
  if (!names) return `Two songs compared: ${score}% on Quaverly (${verdict})`;
  return `${spokenName(report.track_a_meta.filename)} vs ${spokenName(report.track_b_meta.filename)}: ${score}% on Quaverly (${verdict})`;
}

// --- Social sites ---------------------------------------------------------

export interface SocialSite {
  name: string;
  href(address: string, text: string): string;
}

export function socialSites(hosts: Record<string, string>): SocialSite[] {
  const e = encodeURIComponent;
  return [
    { name: 'X', href: (u, t) => `${hosts.x}/intent/post?text=${e(t)}&url=${e(u)}` },
    { name: 'Facebook', href: (u) => `${hosts.facebook}/sharer/sharer.php?u=${e(u)}` },
    { name: 'LinkedIn', href: (u) => `${hosts.linkedin}/sharing/share-offsite/?url=${e(u)}` },
    { name: 'Reddit', href: (u, t) => `${hosts.reddit}/submit?url=${e(u)}&title=${e(t)}` },
    { name: 'WhatsApp', href: (u, t) => `${hosts.whatsapp}/?text=${e(t)}%20${e(u)}` },
    { name: 'Telegram', href: (u, t) => `${hosts.telegram}/share/url?url=${e(u)}&text=${e(t)}` },
    { name: 'Bluesky', href: (u, t) => `${hosts.bluesky}/intent/compose?text=${e(t)}%20${e(u)}` },
    { name: 'Threads', href: (u, t) => `${hosts.threads}/intent/post?text=${e(t)}%20${e(u)}` },
    { name: 'Email', href: (u, t) => `mailto:?subject=${e(t)}&body=${e(t)}%0A%0A${e(u)}` },
  ];
}

// --- The signed check record ------------------------------------------------

export interface CheckTrack {
  name: string;
  sha256: string;
  duration_secs: number;
  key: string;
  bpm: number;
}

export interface CheckRecord {
  track_a: CheckTrack;
  track_b: CheckTrack;
  scores: {
    quaverly_score: number;
    harmony: number;
    melody: number;
    sound: number;
    rhythm: number;
    verdict: string;
  };
  most_alike_passage: string;
  shared_recording: string | null;
  engine: string;
  analysed_at: string;
}

export const ENGINE_NAME = `Quaverly ${QUAVERLY_VERSION} (web engine, on the user's device)`;
export const RECORD_FAILED = "The record couldn't be signed. Sign in on the Catalogue check tab and try again.";
export const RECORD_DONE = 'Signed check record downloaded';

export function checkRecord(report: SimilarityReport, now: Date): CheckRecord {
  const track = (m: SimilarityReport['track_a_meta']): CheckTrack => ({
    name: m.filename,
    sha256: m.sha256_hex,
    duration_secs: m.duration_secs,
    key: m.detected_key,
    bpm: m.detected_bpm,
  });
  const w = report.peak_overlap_window;
  return {
    track_a: track(report.track_a_meta),
    track_b: track(report.track_b_meta),
    scores: {
      quaverly_score: report.quaverly_score_pct,
      harmony: report.harmonic.harmonic_match_pct,
      melody: report.melody.melody_match_pct,
      sound: report.timbre.texture_match_pct,
      rhythm: report.rhythm.pattern_match_pct,
      verdict: report.quaverly_verdict_label,
    },
    most_alike_passage: `A ${timeRange(w.track_a_start_sec, w.track_a_end_sec)} B ${timeRange(w.track_b_start_sec, w.track_b_end_sec)}`,
    shared_recording: sharedRecordingText(report),
    engine: ENGINE_NAME,
    analysed_at: now.toISOString(),
  };
}

// Signs through the account's record store; without the account (or when
// it refuses) the sheet shows the failure text.
export async function downloadCheckRecord(report: SimilarityReport, now: Date): Promise<boolean> {
  const records = recordsStore();
  if (!records) return false;
  try {
    const answer = await records.download(checkRecord(report, now));
    return answer === true;
  } catch {
    return false;
  }
}

// --- A shared result checked against the files analysed now ----------------

export interface SharedPayload {
  trackAName?: unknown;
  trackBName?: unknown;
  quaverlyScore?: unknown;
  verdictLabel?: unknown;
  harmonicPct?: unknown;
  melodyPct?: unknown;
  timbrePct?: unknown;
  patternPct?: unknown;
  keyA?: unknown;
  keyB?: unknown;
  trackATime?: unknown;
  trackBTime?: unknown;
  sharedRecording?: unknown;
  hashA?: unknown;
  hashB?: unknown;
}

export const isSharedPayload = (value: unknown): value is SharedPayload => isObject(value);

export interface FileCheck {
  text: string;
  ok: boolean;
}

const has = (value: unknown) => value !== undefined && value !== null;
const beginning = (hash: unknown, full: string) =>
  typeof hash === 'string' && hash.length > 0 && hash.length <= full.length && full.startsWith(hash);

export function fileCheck(payload: SharedPayload, report: SimilarityReport): FileCheck {
  if (!has(payload.hashA) || !has(payload.hashB)) {
    return { text: "This link has no file hashes, so the files can't be checked against it.", ok: false };
  }
  if (!beginning(payload.hashA, report.track_a_meta.sha256_hex ?? '') || !beginning(payload.hashB, report.track_b_meta.sha256_hex ?? '')) {
    return { text: 'These are not the same files as the shared result (their SHA-256 hashes differ).', ok: false };
  }
  const linked = typeof payload.quaverlyScore === 'number' ? payload.quaverlyScore : NaN;
  const now = report.quaverly_score_pct;
  if (!(Math.abs(now - linked) < 0.5)) {
    return {
      text: `Same files, but the score now comes out ${fixed(now, 0)}% (the link says ${fixed(linked, 0)}%). The link may be from an earlier version of Quaverly.`,
      ok: false,
    };
  }
  return { text: `Same files, same result: Quaverly score ${fixed(now, 0)}%, as the link says.`, ok: true };
}
