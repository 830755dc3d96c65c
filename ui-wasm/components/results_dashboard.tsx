// The finished result, top to bottom. The slots take pieces built elsewhere
// (identified songs, other-version panel, listening player, charts, share
// sheet); an empty slot renders nothing.
import { For, type JSX, Show } from 'solid-js';
import { unmeasuredSides, unmeasuredText } from '../format';
import type { SimilarityReport } from '../records';
import type { VocalsOutcome } from '../service';
import { MethodAppendix } from './appendix';
import { HeroScoreMeter, SharedRecordingBanner } from './hero_score';
import { NarrativeSummaryCard } from './narrative_view';
import { SubScoreCards } from './sub_scores';
import { TheoryComparisonTable } from './theory_table';

export interface ResultSlots {
  otherVersionScore?: number;
  share?: JSX.Element;
  feedback?: string | null;
  identifiedSongs?: JSX.Element;
  otherVersionPanel?: JSX.Element;
  player?: JSX.Element;
  charts?: JSX.Element;
  toneColourChart?: (side: 'A' | 'B') => JSX.Element;
}

export const SEPARATION_FAILED = 'Vocal separation failed, so the melody was compared on the full mixes.';

export function ResultsDashboard(props: { report: SimilarityReport; vocals?: VocalsOutcome } & ResultSlots) {
  const sides = () => unmeasuredSides(props.report);
  const blank = () => (['A', 'B'] as const).filter((side) => sides()[side] !== null);
  return (
    <Show when={blank().length === 0} fallback={<UnmeasuredResult report={props.report} />}>
      <MeasuredResult {...props} />
    </Show>
  );
}

// A silent or too-short track: the engine's defaults for it are not
// measurements, so no score is given and its measurements read "–".
function UnmeasuredResult(props: { report: SimilarityReport }) {
  const sides = () => unmeasuredSides(props.report);
  const lines = () =>
    (['A', 'B'] as const).flatMap((side) => {
      const why = sides()[side];
      const meta = side === 'A' ? props.report.track_a_meta : props.report.track_b_meta;
      return why ? [unmeasuredText(side, why, meta)] : [];
    });
  return (
    <div class="results-dashboard">
      <section class="card unmeasured-card" aria-labelledby="unmeasured-title">
        <h2 id="unmeasured-title" class="card-title" tabIndex={-1}>
          Nothing to compare
        </h2>
        <For each={lines()}>{(line) => <p>{line}</p>}</For>
        <p class="muted">Choose a recording with music in it, then press Analyse tracks again.</p>
      </section>
      <TheoryComparisonTable report={props.report} blank={sides()} />
    </div>
  );
}

function MeasuredResult(props: { report: SimilarityReport; vocals?: VocalsOutcome } & ResultSlots) {
  return (
    <div class="results-dashboard">
      <HeroScoreMeter
        report={props.report}
        otherVersionScore={props.otherVersionScore}
        share={props.share}
        feedback={props.feedback}
      />
      <Show when={props.vocals === 'failed'}>
        <p class="card result-note" role="note">
          {SEPARATION_FAILED}
        </p>
      </Show>
      {props.identifiedSongs}
      <NarrativeSummaryCard report={props.report} />
      <Show when={props.report.sample.detected}>
        <SharedRecordingBanner sample={props.report.sample} />
      </Show>
      <SubScoreCards report={props.report} />
      {props.otherVersionPanel}
      <TheoryComparisonTable
        report={props.report}
        player={props.player}
        charts={props.charts}
        toneColourChart={props.toneColourChart}
      />
      <MethodAppendix report={props.report} vocals={props.vocals ?? 'off'} />
      {/* Only printed: names the pair on every page. */}
      <p class="print-watermark" aria-hidden="true">
        {`Quaverly · ${props.report.track_a_meta.filename} vs ${props.report.track_b_meta.filename} · analysed on the user's device`}
      </p>
    </div>
  );
}
