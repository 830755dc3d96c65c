// The measurements card: what was measured in each track, and the sections
// each track was split into.
import { For, type JSX, Show } from 'solid-js';
import { fixed, minSec, plural, showSectionList, tempoFromAToB, UNMEASURED, type Unmeasured } from '../format';
import type { AudioMetadata, SimilarityReport, SongSegment } from '../records';
import { TrackTimelines } from './track_timeline';

type Side = 'A' | 'B';

export function TheoryComparisonTable(props: {
  report: SimilarityReport;
  // The listening player, placed at the top of the card.
  player?: JSX.Element;
  // The chart grid (notes wheel, alignment map, timbre contours).
  charts?: JSX.Element;
  // The small tone-colour contour of one track; its row is left out without it.
  toneColourChart?: (side: Side) => JSX.Element;
  // Tracks that could not be measured: their measurements read "–".
  blank?: { A: Unmeasured; B: Unmeasured };
}) {
  const isBlank = (side: Side) => (props.blank?.[side] ?? null) !== null;
  const anyBlank = () => isBlank('A') || isBlank('B');
  const a = () => props.report.track_a_meta;
  const b = () => props.report.track_b_meta;
  const r = () => props.report.rhythm;

  // Rows with a cell per track; `both` spans the two track columns.
  // Rows measured from the audio; `always` rows (name, length) are facts of
  // the file and shown for every track.
  const pair = (label: string, cell: (meta: AudioMetadata, side: Side) => JSX.Element, always = false) => (
    <tr>
      <th scope="row">{label}</th>
      <td data-label="Track A">{!always && isBlank('A') ? UNMEASURED : cell(a(), 'A')}</td>
      <td data-label="Track B">{!always && isBlank('B') ? UNMEASURED : cell(b(), 'B')}</td>
    </tr>
  );
  const both = (label: string, content: () => JSX.Element, cls?: string) => (
    <tr>
      <th scope="row">{label}</th>
      <td colSpan={2} class={cls} data-label="Both tracks">
        {anyBlank() ? UNMEASURED : content()}
      </td>
    </tr>
  );

  return (
    <section class="card theory-card" aria-labelledby="theory-title">
      <h2 id="theory-title" class="card-title">
        Measurements
      </h2>
      <p class="muted">What was measured in each track</p>
      {props.player}
      <Show when={!anyBlank()}>
        <TrackTimelines report={props.report} />
      </Show>
      {props.charts}
      <div class="table-scroll">
        <table class="data-table theory-table">
          <thead>
            <tr>
              <th scope="col">Parameter</th>
              <th scope="col">Track A</th>
              <th scope="col">Track B</th>
            </tr>
          </thead>
          <tbody>
            {pair('Source', (m) => m.filename, true)}
            {pair('Duration', (m) => minSec(m.duration_secs), true)}
            {pair('Key', (m) => <span class="pill key-pill">{m.detected_key}</span>)}
            {both('Relative transposition', () => props.report.harmonic.transposition_description, 'highlight-cell')}
            {pair('Tempo', (m, side) =>
              side === 'A'
                ? `${fixed(m.detected_bpm, 1)} BPM`
                : `${fixed(m.detected_bpm, 1)} BPM (${tempoFromAToB(r().bpm_ratio)})`,
            )}
            {pair(
              'Beat folded into 75-150 BPM (drum pattern)',
              (_, side) => `${fixed(side === 'A' ? r().apparent_bpm_track_a : r().apparent_bpm_track_b, 1)} BPM`,
            )}
            {both(
              'Metric relationship',
              () => `${r().metric_relationship_label} · beats line up ${fixed(r().perceptual_tactus_match_pct, 0)}%`,
            )}
            {both('Apparent beat analysis', () => r().apparent_beat_explanation)}
            {pair('Spectral centroid (Hz)', (m) => `${fixed(m.spectral_centroid_hz, 0)} Hz`)}
            <Show when={props.toneColourChart}>
              {(chart) => pair('Tone colour (13 MFCCs)', (_, side) => chart()(side))}
            </Show>
            {pair('Brightness profile', (m) => m.brightness_profile)}
            {pair('Chord progression', (m) => m.roman_progression)}
          </tbody>
        </table>
      </div>
      <Show when={!anyBlank() && showSectionList(props.report)}>
        <SectionList report={props.report} />
      </Show>
    </section>
  );
}

function SectionList(props: { report: SimilarityReport }) {
  const group = (side: Side, name: string, segments: SongSegment[]) => (
    <div class="segment-group">
      <h4>{`Track ${side}: ${name} (${segments.length} candidate ${plural(segments.length, 'section')})`}</h4>
      <ul>
        <For each={segments}>
          {(s) => (
            <li class="segment-row" classList={{ 'active-segment': s.is_best_match }}>
              <span class="segment-label">{s.label}</span>
              <span class="muted">{`Key: ${s.detected_key} · ${fixed(s.detected_bpm, 1)} BPM`}</span>
              <span>{`${fixed(s.similarity_to_query_pct, 1)}% match`}</span>
            </li>
          )}
        </For>
      </ul>
    </div>
  );
  return (
    <div class="segment-box">
      <h3>Detected audio sections (Music activity &amp; dialogue isolation)</h3>
      {group('A', props.report.track_a_meta.filename, props.report.segments_track_a)}
      {group('B', props.report.track_b_meta.filename, props.report.segments_track_b)}
    </div>
  );
}
