// The four sub-score cards: harmony, melody, sound, rhythm.
import { For } from 'solid-js';
import {
  clamp,
  fixed,
  lowerModes,
  passageText,
  percent,
  sharedProgression,
  subScoreWeights,
  weightBadge,
} from '../format';
import type { SimilarityReport } from '../records';

interface SubCardProps {
  title: string;
  class: string;
  colour: string;
  score: number;
  weight: number;
  rows: [label: string, value: string][];
}

function SubCard(props: SubCardProps) {
  const bar = () => (Number.isFinite(props.score) ? clamp(props.score, 0, 100) : 0);
  return (
    <section class={`card sub-card ${props.class}`}>
      <div class="sub-card-head">
        <h2 class="card-title">{props.title}</h2>
        <span class="pill weight-badge">{weightBadge(props.weight)}</span>
      </div>
      <p class="sub-score">{percent(props.score)}</p>
      <div class="sub-bar" aria-hidden="true">
        <div class="sub-bar-fill" style={`width: ${fixed(bar(), 1)}%; background: ${props.colour};`} />
      </div>
      <dl class="sub-details">
        <For each={props.rows}>
          {([label, value]) => (
            <div class="sub-detail">
              <dt class="muted">{label}</dt>
              <dd>{value}</dd>
            </div>
          )}
        </For>
      </dl>
    </section>
  );
}

export function SubScoreCards(props: { report: SimilarityReport }) {
  const weights = () => subScoreWeights(props.report.melody);
  const h = () => props.report.harmonic;
  const m = () => props.report.melody;
  const t = () => props.report.timbre;
  const r = () => props.report.rhythm;

  const cards = (): SubCardProps[] => [
    {
      title: 'Harmony and chords',
      class: 'sub-harmonic',
      colour: 'var(--track-a)',
      score: h().harmonic_match_pct,
      weight: weights().harmony,
      rows: [
        ['Same song re-performed:', percent(h().cover_match_pct)],
        [
          'Chord path in chart hits:',
          h().common_progression
            ? `${h().common_progression!.matches} of ${h().common_progression!.of}`
            : 'No long shared path',
        ],
        ['Keys:', lowerModes(`${h().key_track_a} vs ${h().key_track_b}`)],
        ['Shared progression:', sharedProgression(h().shared_roman_cadence)],
      ],
    },
    {
      title: 'Melody',
      class: 'sub-melody',
      colour: 'var(--accent)',
      score: m().melody_match_pct,
      weight: weights().melody,
      rows: [
        ['Lead line found:', `${percent(m().voiced_pct_a)} / ${percent(m().voiced_pct_b)} of each track`],
        ['Closest melodic passage:', m().matching_passage ? passageText(m().matching_passage!) : 'None stands out'],
        ['Same tune re-performed:', percent(m().melody_cover_pct)],
      ],
    },
    {
      title: 'Sound and production',
      class: 'sub-timbre',
      colour: 'var(--track-b)',
      score: t().texture_match_pct,
      weight: weights().sound,
      rows: [
        ['Time in the same tone colours:', percent(t().mfcc_similarity * 100, 0, false)],
        ['Brightness difference:', `${fixed(t().spectral_centroid_delta_hz, 0)} Hz`],
        ['Production:', t().warmth_vs_brightness_contrast],
      ],
    },
    {
      title: 'Rhythm and drum pattern',
      class: 'sub-groove',
      // The shared sheet defines only the score colours; fall back to its low one.
      colour: 'var(--status-low, var(--score-low))',
      score: r().pattern_match_pct,
      weight: weights().rhythm,
      rows: [
        ['Tempo:', `${fixed(r().bpm_track_a, 0)} vs ${fixed(r().bpm_track_b, 0)} BPM`],
        ['Beat relationship:', r().metric_relationship_label],
        ['Overall feel:', percent(r().groove_similarity_pct)],
      ],
    },
  ];

  return (
    <div class="sub-score-grid">
      <For each={cards()}>{(card) => <SubCard {...card} />}</For>
    </div>
  );
}
