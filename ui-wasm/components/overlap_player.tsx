// The listening panel: both tracks' matching passage at once, beats lined
// up, in one of three key treatments, with a crossfader and a polarity null
// test. The sound itself is the page script's player.
import { batch, createEffect, createSignal, For, on, onCleanup, Show } from 'solid-js';
import { fixed, minSec, passageOrder, timeRange } from '../format';
import type { SimilarityReport, TimestampWindow } from '../records';
import type { ClipKey, ListeningClipData, QuaverlyGlobal } from '../service';
import { reportFigures } from '../sharing';
import { TrackKeys } from './result_charts';

export type KeyMode = 'harmonic_lock' | 'middle' | 'original';

export const CLIP_PAIRS: Record<KeyMode, [ClipKey, ClipKey]> = {
  harmonic_lock: ['a', 'b_transposed'],
  middle: ['a_mid', 'b_mid'],
  original: ['a', 'b'],
};

const TITLE = 'Listen side by side';
const DESCRIPTION =
  "Play the matching passage from both tracks at once, beats lined up. Track B is moved into track A's key so the two don't clash; choose Original keys to hear them as recorded.";
const EXPORT_TITLE = 'Export a listening clip';
const EXPORT_LATER = `${EXPORT_TITLE}: this comes with sharing, in a later version of Quaverly.`;

// Half away from zero, as every rounding shown on the page.
const roundHalfAway = (x: number) => Math.sign(x) * Math.round(Math.abs(x));

export function chipLabel(w: TimestampWindow, index: number): string {
  return (
    `${index + 1} · ${fixed(w.window_similarity_pct, 0)}% · ` +
    `A ${timeRange(w.track_a_start_sec, w.track_a_end_sec)} · ` +
    `B ${timeRange(w.track_b_start_sec, w.track_b_end_sec)}`
  );
}

export function mixText(mix: number): string {
  const p = roundHalfAway(mix);
  if (p === 50) return '50 / 50 blend';
  return p > 50 ? `${p}% B / ${100 - p}% A` : `${100 - p}% A / ${p}% B`;
}

// The crossfader's value; anything that is not a number puts it back in
// the middle.
export function readMix(value: string): number {
  const n = value.trim() === '' ? NaN : Number(value);
  return Number.isFinite(n) ? Math.min(100, Math.max(0, n)) : 50;
}

// The lock moves B into A's key; how far, from A to B, the wheel's caption
// says, so no second number with the opposite sign appears here.
export function harmonicLockLabel(shift: number | null | undefined): string {
  if (typeof shift !== 'number' || !Number.isFinite(shift)) return 'Harmonic lock';
  return roundHalfAway(shift) === 0 ? 'Harmonic lock (Unison)' : "Harmonic lock (B in A's key)";
}

const PROGRESSIONS = ['I-V-vi-IV', 'I–V–vi–IV', 'vi-IV-I-V', 'vi–IV–I–V'];

export function showsCadenceChip(report: SimilarityReport): boolean {
  const texts = [
    report.track_a_meta.roman_progression,
    report.track_b_meta.roman_progression,
    report.harmonic.shared_roman_cadence,
  ];
  return texts.some((text) => {
    if (typeof text !== 'string') return false;
    const lower = text.toLowerCase();
    return PROGRESSIONS.some((p) => text.includes(p)) || lower.includes('12-bar') || lower.includes('blues');
  });
}

export function listeningClipData(report: SimilarityReport, mode: KeyMode): ListeningClipData {
  const w = report.peak_overlap_window;
  return {
    ...reportFigures(report),
    trackAStart: w.track_a_start_sec,
    trackBStart: w.track_b_start_sec,
    transposed: mode !== 'original',
  };
}

const PRESETS: readonly { label: string; mix: number; lit: string; when: (mix: number) => boolean }[] = [
  { label: 'Solo Track A', mix: 0, lit: 'active-a', when: (m) => m <= 5 },
  { label: '50 / 50 blend', mix: 50, lit: 'active-mix', when: (m) => Math.abs(m - 50) <= 5 },
  { label: 'Solo Track B', mix: 100, lit: 'active-b', when: (m) => m >= 95 },
];

const row = { display: 'flex', 'flex-wrap': 'wrap', 'align-items': 'center', gap: '8px' } as const;

// Shown only when the engine made clips; built afresh for every report.
export function OverlapPlayer(props: { report: SimilarityReport }) {
  return (
    <Show when={props.report.has_overlap_audio ? props.report : null} keyed>
      {(report) => <Panel report={report} />}
    </Show>
  );
}

function Panel(props: { report: SimilarityReport }) {
  // The page script may be older than this view; a missing call does nothing.
  const q = () => window.Quaverly as Partial<QuaverlyGlobal> | undefined;

  const [playing, setPlaying] = createSignal(false);
  const [mix, setMix] = createSignal(50);
  const [keyMode, setKeyMode] = createSignal<KeyMode>('harmonic_lock');
  const [selected, setSelected] = createSignal(0);
  const [clipsVersion, setClipsVersion] = createSignal(0);
  const [loading, setLoading] = createSignal(false);
  const [inverted, setInverted] = createSignal(false);
  const [exporting, setExporting] = createSignal(false);
  const [exportPct, setExportPct] = createSignal(0);
  const [exportFailed, setExportFailed] = createSignal(false);
  let canvas: HTMLCanvasElement | undefined;

  // Only the latest load speaks for the player: a quick change of key mode
  // must not let an older answer stop the newer playback's button.
  let loads = 0;
  createEffect(
    on([keyMode, clipsVersion], ([mode]) => {
      const run = ++loads;
      const [a, b] = CLIP_PAIRS[mode];
      Promise.resolve(q()?.playerLoad?.(a, b)).then(
        (loaded) => {
          if (run !== loads) return;
          // Without clips the player cannot have resumed.
          if (loaded !== true) setPlaying(false);
          if (canvas) q()?.drawSuperimposedWaveform?.(canvas, 0);
        },
        () => {
          if (run === loads) setPlaying(false);
        },
      );
    }),
  );
  // The sound ends with the panel (a new comparison, or Clear).
  onCleanup(() => {
    loads++;
    q()?.playerStop?.();
  });

  const setMixTo = (value: number) => {
    setMix(value);
    q()?.playerSetMix?.(value);
  };

  const togglePlay = () => {
    if (playing()) {
      q()?.playerPause?.();
      setPlaying(false);
    } else {
      q()?.playerSetMix?.(mix());
      setPlaying(q()?.playerPlay?.() === true);
    }
  };

  const toggleInverted = () => {
    const next = !inverted();
    setInverted(next);
    q()?.playerSetInverted?.(next);
  };

  const choosePassage = async (index: number) => {
    if (index === selected() || loading()) return;
    q()?.playerStop?.();
    batch(() => {
      setPlaying(false);
      setLoading(true);
    });
    try {
      await q()?.loadWindowClips?.(index);
    } catch {
      // The passage is still chosen; its clips stay as the engine left them.
    }
    batch(() => {
      setSelected(index);
      setLoading(false);
      setClipsVersion((v) => v + 1);
    });
  };

  const canExport = () => typeof q()?.export12sProofClip === 'function';
  const exportClip = async () => {
    const service = q();
    if (!service?.export12sProofClip || exporting()) return;
    setExporting(true);
    setExportPct(0);
    setExportFailed(false);
    try {
      const mode = keyMode();
      const [a, b] = CLIP_PAIRS[mode];
      const [urlA, urlB] = await Promise.all([service.overlapAudioUrl?.(a), service.overlapAudioUrl?.(b)]);
      const saved = await service.export12sProofClip(urlA ?? '', urlB ?? '', listeningClipData(props.report, mode), (pct) =>
        setExportPct(pct),
      );
      setExportFailed(saved === '');
    } catch {
      setExportFailed(true);
    } finally {
      setExporting(false);
    }
  };

  // The clips run along track A's side of the passage (the engine cuts
  // them at 30 seconds of A).
  const clipSpan = () => {
    const w = props.report.candidate_windows[selected()] ?? props.report.peak_overlap_window;
    const start = Number.isFinite(w?.track_a_start_sec) ? w.track_a_start_sec : 0;
    const end = Number.isFinite(w?.track_a_end_sec) ? Math.min(w.track_a_end_sec, start + 30) : start;
    return [start, (start + end) / 2, end];
  };

  const keyModes = (): { mode: KeyMode; label: string }[] => [
    { mode: 'harmonic_lock', label: harmonicLockLabel(props.report.semitone_shift) },
    { mode: 'middle', label: 'Meet in middle' },
    { mode: 'original', label: 'Original keys' },
  ];

  return (
    <section class="overlap-player-card" aria-labelledby="overlap-player-title" style={{ margin: '16px 0 20px' }}>
      <div style={{ ...row, 'justify-content': 'space-between', 'align-items': 'flex-start' }}>
        <div style={{ flex: '1 1 320px' }}>
          <h3 id="overlap-player-title" class="card-title">
            {TITLE}
          </h3>
          <p class="muted">{DESCRIPTION}</p>
        </div>
        <Show when={showsCadenceChip(props.report)}>
          <span class="pill cadence-chip">Common public-domain progression</span>
        </Show>
      </div>

      <div class="candidate-windows" role="group" aria-labelledby="candidate-windows-label" style={row}>
        <span id="candidate-windows-label" class="muted">
          Matching passages:
        </span>
        {/* Best first; each chip asks for its clips by the engine's index. */}
        <For each={passageOrder(props.report.candidate_windows)}>
          {(index, at) => (
            <button
              type="button"
              class="btn candidate-window-chip"
              classList={{ active: index === selected(), 'btn-primary': index === selected() }}
              aria-pressed={index === selected()}
              disabled={loading()}
              onClick={() => void choosePassage(index)}
            >
              {chipLabel(props.report.candidate_windows[index], at())}
            </button>
          )}
        </For>
      </div>

      <div class="waveform-box" style={{ margin: '12px 0' }}>
        <div>
          <canvas
            ref={canvas}
            id="waveform-transient-canvas"
            role="img"
            aria-label="Waveforms of the matching passage: track A above the line, track B below, with the playhead"
            style={{ display: 'block' }}
          />
        </div>
        <div class="waveform-axis" aria-hidden="true">
          <For each={clipSpan()}>{(t) => <span>{`A ${minSec(t)}`}</span>}</For>
        </div>
        <div class="waveform-legend muted" style={{ ...row, gap: '4px 16px', 'font-size': '0.85rem' }}>
          <TrackKeys />
          <span>Beats lined up</span>
        </div>
      </div>

      <div class="key-modes" role="group" aria-labelledby="tonal-strategy-label" style={row}>
        <span id="tonal-strategy-label" class="muted">
          Tonal strategy:
        </span>
        <For each={keyModes()}>
          {(item) => (
            <button
              type="button"
              class="btn btn-key-mode"
              classList={{ active: keyMode() === item.mode, 'btn-primary': keyMode() === item.mode }}
              aria-pressed={keyMode() === item.mode}
              onClick={() => setKeyMode(item.mode)}
            >
              {item.label}
            </button>
          )}
        </For>
      </div>

      <div class="player-controls" style={{ ...row, margin: '12px 0' }}>
        <button
          type="button"
          class="btn btn-primary btn-player-play"
          classList={{ 'is-playing': playing() }}
          onClick={togglePlay}
        >
          {playing() ? 'Pause replay' : 'Play overlap'}
        </button>
        {/* Its name begins with what it shows, so speech control finds it. */}
        <button
          type="button"
          class="btn btn-null-test"
          classList={{ active: inverted(), 'btn-primary': inverted() }}
          title="Polarity-invert null test (Track B Ø)"
          aria-label="Ø Track B: polarity null test"
          aria-pressed={inverted()}
          onClick={toggleInverted}
        >
          Ø Track B
        </button>
        <button
          type="button"
          class="btn btn-ghost btn-export-clip"
          title={canExport() ? EXPORT_TITLE : EXPORT_LATER}
          disabled={!canExport() || exporting()}
          onClick={() => void exportClip()}
        >
          {exporting() ? 'Recording clip...' : 'Export listening clip'}
        </button>
        <Show when={exporting()}>
          <progress class="export-progress" max="100" value={Math.round(exportPct())} aria-label="Recording the listening clip" />
        </Show>
        <span class="export-status muted" role="status">
          {exportFailed() ? 'The listening clip could not be recorded.' : ''}
        </span>
      </div>

      <div class="crossfader" style={{ ...row, 'justify-content': 'space-between' }}>
        <span>{`Track A (${props.report.track_a_meta.detected_key ?? 'Key A'})`}</span>
        <span class="mix-text figure">{mixText(mix())}</span>
        <span>{`Track B (${props.report.track_b_meta.detected_key ?? 'Key B'})`}</span>
      </div>
      <input
        type="range"
        class="crossfader-slider"
        min="0"
        max="100"
        step="1"
        value={mix()}
        aria-label="Crossfader from track A to track B"
        aria-valuetext={mixText(mix())}
        style={{ width: '100%', 'accent-color': 'var(--accent)' }}
        onInput={(event) => setMixTo(readMix(event.currentTarget.value))}
      />
      <div class="crossfader-presets" role="group" aria-label="Crossfader presets" style={row}>
        <For each={PRESETS}>
          {(preset) => (
            <button
              type="button"
              class="btn preset-btn"
              classList={{ [preset.lit]: preset.when(mix()), 'btn-primary': preset.when(mix()) }}
              aria-pressed={preset.when(mix())}
              onClick={() => setMixTo(preset.mix)}
            >
              {preset.label}
            </button>
          )}
        </For>
      </div>
    </section>
  );
}
