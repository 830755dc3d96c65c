// The finished result, top to bottom. The slots take pieces built elsewhere
// (identified songs, other-version panel, listening player, charts, share
// sheet); an empty slot renders nothing.
import { type JSX, Show } from 'solid-js';
import type { SimilarityReport } from '../records';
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

export function ResultsDashboard(props: { report: SimilarityReport } & ResultSlots) {
  return (
    <div class="results-dashboard">
      <HeroScoreMeter
        report={props.report}
        otherVersionScore={props.otherVersionScore}
        share={props.share}
        feedback={props.feedback}
      />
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
      <MethodAppendix report={props.report} />
      {/* Only printed: names the pair on every page. */}
      <p class="print-watermark" aria-hidden="true">
        {`Quaverly · ${props.report.track_a_meta.filename} vs ${props.report.track_b_meta.filename} · analysed on the user's device`}
      </p>
    </div>
  );
}
