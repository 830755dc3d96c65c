// The headline score card and the shared-recording banner.
import { For, type JSX, Show } from 'solid-js';
import {
  descriptionText,
  displayedScore,
  fixed,
  GAUGE_CIRCUMFERENCE,
  gaugeOffset,
  raisedScore,
  sampleChange,
  scoreColour,
  scoreNotes,
  timeRange,
  verdictText,
} from '../format';
import type { SampleAnalysis, SimilarityReport } from '../records';

export function HeroScoreMeter(props: {
  report: SimilarityReport | null;
  // The other-version check's score; it replaces the headline when higher.
  otherVersionScore?: number;
  // The "Share or save" button and its sheet.
  share?: JSX.Element;
  // The last share action's outcome, while it is shown.
  feedback?: string | null;
}) {
  const raised = () => raisedScore(props.report, props.otherVersionScore);
  const score = () => displayedScore(props.report, raised());
  const colour = () => scoreColour(score());

  return (
    <section class="card hero-score-card" aria-labelledby="hero-score-title">
      <div class="hero-score-text">
        <p class="hero-eyebrow muted">How alike the two tracks are</p>
        <h2 id="hero-score-title" class="card-title" tabIndex={-1}>
          Quaverly score
        </h2>
        <p class="pill verdict-pill">
          <span class="verdict-dot" style={`background: ${colour()};`} aria-hidden="true" />
          {verdictText(props.report, raised())}
        </p>
        <For each={scoreNotes(props.report, raised())}>{(note) => <p class="preview-note">{note}</p>}</For>
        <Show when={descriptionText(props.report)}>{(text) => <p class="hero-description">{text()}</p>}</Show>
        {props.share}
        <div class="feedback-toast" role="status" aria-live="polite">
          {props.feedback ?? ''}
        </div>
      </div>
      <div class="hero-gauge" role="img" aria-label={`Quaverly score ${fixed(score(), 1)}%`}>
        <svg viewBox="0 0 160 160" width="160" height="160" aria-hidden="true">
          <circle class="gauge-bg" cx="80" cy="80" r="70" />
          <circle
            class="gauge-fill"
            cx="80"
            cy="80"
            r="70"
            transform="rotate(-90 80 80)"
            stroke-dasharray={String(GAUGE_CIRCUMFERENCE)}
            stroke-dashoffset={String(gaugeOffset(score()))}
            style={`stroke: ${colour()};`}
          />
        </svg>
        <p class="gauge-value" aria-hidden="true">
          <span class="gauge-number" style={`color: ${colour()};`}>
            {fixed(score(), 1)}
          </span>
          <span class="gauge-unit">%</span>
        </p>
      </div>
    </section>
  );
}

export function SharedRecordingBanner(props: { sample: SampleAnalysis }) {
  const w = () => props.sample.window;
  return (
    <section class="card shared-recording-banner" aria-labelledby="shared-recording-title">
      <h2 id="shared-recording-title" class="card-title">
        Shared recording found
      </h2>
      <p>
        {`Audio from track A (${timeRange(w()?.track_a_start_sec, w()?.track_a_end_sec)}) ` +
          `appears in track B (${timeRange(w()?.track_b_start_sec, w()?.track_b_end_sec)}), ` +
          `${sampleChange(props.sample.speed, props.sample.semitones)}. This sets the score to at least 90%.`}
      </p>
    </section>
  );
}
