// The two engine calls of the comparison flow, over the engine client that
// the page script publishes as window.Quaverly. Every failure comes back as
// the text the error banner shows, never as an exception.
import type { ClipKey } from '../audio-worker/web/engine_module';
import type { Theme } from '../page/scripts/quaverly_features/theme';
import type {
  AudioSource,
  ComparisonRequest,
  PipelineProgress,
  SimilarityReport,
  TimestampWindow,
  VisualData,
} from './records';
import { isObject, type Outcome } from '../shared-ts/values';

export type { ClipKey };

export type ThemeName = Theme;

export interface QuaverlyGlobal {
  analyse(requestJson: string, onProgress?: (progressJson: string) => void): Promise<string>;
  demoPair(preset?: string): Promise<string>;
  fingerprints(): Promise<string>;
  loadWindowClips(index: number): Promise<string>;
  overlapAudioUrl(key: string): Promise<string>;
  readonly clipEnvelopes: { a: Float32Array | null; b: Float32Array | null } | null;
  // Whether this page was built with the vocal separation models, and what
  // became of the last comparison's separation.
  canSeparateVocals?: boolean;
  lastVocals?(): string;
  // Published by the theme and proof-link services when they are loaded.
  applyTheme?(theme: ThemeName): void;
  getTheme?(): string;
  decodeProofHash?(hash: string): Promise<unknown>;
  // Result charts and the listening player.
  drawSuperimposedWaveform(canvas: HTMLCanvasElement, playheadRatio: number): void;
  drawChromaRadar(
    canvas: HTMLCanvasElement,
    meanA: number[],
    meanB: number[],
    transposed: boolean,
    shift: number,
  ): void;
  drawDtwHeatmap(
    canvas: HTMLCanvasElement,
    vis: VisualData,
    windows: TimestampWindow[],
    onPick?: ((index: number) => void) | null,
  ): void;
  drawMfccContour(canvas: HTMLCanvasElement, mfccA: number[] | null, mfccB: number[] | null): void;
  snapSpinner(svg: Element): void;
  playerLoad(keyA: ClipKey, keyB: ClipKey): Promise<boolean>;
  playerPlay(): boolean;
  playerPause(): void;
  playerStop(): void;
  playerSetMix(pct: number): void;
  playerSetInverted(on: boolean): void;
  // Arrives with sharing; the listening panel offers its export only then.
  export12sProofClip?(
    urlA: string,
    urlB: string,
    data: ListeningClipData,
    onProgress?: (pct: number) => void,
  ): Promise<unknown>;
}


// What a listening clip is labelled with.
export interface ListeningClipData {
  trackAName: string;
  trackBName: string;
  quaverlyScore: number;
  verdictLabel: string;
  harmonicPct: number;
  melodyPct: number;
  timbrePct: number;
  patternPct: number;
  trackATime: string;
  trackBTime: string;
  trackAStart: number;
  trackBStart: number;
  transposed: boolean;
}

// The account and the catalogue search, published by the account page script.
export interface AccountGlobal {
  init(): Promise<unknown>;
  state(): { signedIn: boolean; email?: string | null };
  signOut(): Promise<void>;
  onChange?(listener: (state: { signedIn: boolean; email?: string | null }) => void): () => void;
}

export interface CatalogueGlobal {
  search(
    file: File,
    ownTitle: string,
    onStage: (stage: string) => void,
    ownArtist: string,
  ): Promise<unknown>;
}

declare global {
  interface Window {
    Quaverly: QuaverlyGlobal;
    QuaverlyAccount?: AccountGlobal;
    QuaverlyCatalogue?: CatalogueGlobal;
  }
}

export const NOT_PREPARED = 'The tracks could not be prepared.';
export const ENGINE_NOT_STARTED = 'The analysis engine could not be started. Reload the page and try again.';
export const RESULT_UNREADABLE = 'The analysis result could not be read.';
export const DEMO_NOT_CREATED = 'The demo tracks could not be created.';
export const DEMO_FAILED_PREFIX = 'Failed to load demo: ';

export type DemoPreset = 'similar' | 'different';

// What became of a comparison's vocal separation (the engine client's
// record); unknown for a result reopened from the case library.
export type VocalsOutcome = 'used' | 'failed' | 'off' | 'unknown';

// Vocal separation is offered only when the page carries its models.
export function canSeparateVocals(): boolean {
  return window.Quaverly?.canSeparateVocals === true;
}

export function lastVocals(): VocalsOutcome {
  const outcome = window.Quaverly?.lastVocals?.();
  return outcome === 'used' || outcome === 'failed' ? outcome : 'off';
}

const parseJson = (text: unknown): unknown => {
  if (typeof text !== 'string') return undefined;
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
};

// The engine rejects with its own message; anything that is not text means
// the client itself broke (not loaded, threw while starting).
const rejectionText = (reason: unknown): string => (typeof reason === 'string' ? reason : ENGINE_NOT_STARTED);

export function parseProgress(text: unknown): PipelineProgress | null {
  const value = parseJson(text);
  if (!isObject(value) || typeof value.pct !== 'number' || typeof value.message !== 'string') return null;
  if (typeof value.stage !== 'string' && !isObject(value.stage)) return null;
  return value as unknown as PipelineProgress;
}

// Only what the result views read unguarded is checked: a report missing
// one of these would break the dashboard instead of showing an error.
const REPORT_GROUPS = ['harmonic', 'timbre', 'rhythm', 'melody', 'sample', 'track_a_meta', 'track_b_meta'] as const;

export function parseReport(text: unknown): SimilarityReport | null {
  const value = parseJson(text);
  if (!isObject(value) || typeof value.quaverly_score_pct !== 'number') return null;
  if (!REPORT_GROUPS.every((group) => isObject(value[group]))) return null;
  return value as unknown as SimilarityReport;
}

function isAudioSource(value: unknown): value is AudioSource {
  if (!isObject(value) || !isObject(value.data)) return false;
  if (value.type === 'FileUpload') return typeof value.data.name === 'string' && typeof value.data.bytes_b64 === 'string';
  if (value.type === 'WebUrl') return typeof value.data.url === 'string';
  return false;
}

export function parseComparisonRequest(text: unknown): ComparisonRequest | null {
  const value = parseJson(text);
  if (!isObject(value) || !isAudioSource(value.track_a) || !isAudioSource(value.track_b)) return null;
  return value as unknown as ComparisonRequest;
}

export async function compareTracks(
  request: ComparisonRequest,
  onProgress: (progress: PipelineProgress) => void,
): Promise<Outcome<SimilarityReport>> {
  let requestJson: string;
  try {
    requestJson = JSON.stringify(request);
  } catch {
    return { ok: false, error: NOT_PREPARED };
  }
  let answer: unknown;
  try {
    answer = await window.Quaverly.analyse(requestJson, (progressJson) => {
      const progress = parseProgress(progressJson);
      if (progress) onProgress(progress);
    });
  } catch (reason) {
    return { ok: false, error: rejectionText(reason) };
  }
  const report = parseReport(answer);
  return report ? { ok: true, value: report } : { ok: false, error: RESULT_UNREADABLE };
}

export async function loadDemoPair(preset: DemoPreset = 'similar'): Promise<Outcome<ComparisonRequest>> {
  let answer: unknown;
  try {
    answer = await window.Quaverly.demoPair(preset);
  } catch (reason) {
    return { ok: false, error: rejectionText(reason) };
  }
  const request = parseComparisonRequest(answer);
  return request ? { ok: true, value: request } : { ok: false, error: DEMO_NOT_CREATED };
}
