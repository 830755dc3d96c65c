// Where things are in time: each track as a whole, with its matching
// passages and the shared recording marked. A passage's mark plays it in the
// listening panel.
import { For, Show } from 'solid-js';
import { axisTicks } from '../../page/scripts/quaverly_features/charts';
import { clamp, minSec, passageOrder, timeRange } from '../format';
import type { SimilarityReport, TimestampWindow } from '../records';

type Side = 'A' | 'B';

interface Span {
  left: number;
  width: number;
}

// A stretch of a track as percentages of its length; null when it lies
// outside the track or the length is unknown.
export function spanOf(start: number, end: number, length: number): Span | null {
  if (!(length > 0) || !Number.isFinite(start) || !Number.isFinite(end) || end <= start) return null;
  const from = clamp(start, 0, length);
  const to = clamp(end, 0, length);
  if (to <= from) return null;
  return { left: (from / length) * 100, width: Math.max(((to - from) / length) * 100, 0.8) };
}

// About four ticks at whole steps, as the alignment map's axes have them.
export const ticks = axisTicks;

const sideOf = (w: TimestampWindow, side: Side) =>
  side === 'A' ? [w.track_a_start_sec, w.track_a_end_sec] : [w.track_b_start_sec, w.track_b_end_sec];

// Choose the passage in the listening panel (its chip has the same number)
// and play it once its clips are in.
function playPassage(number: number) {
  const chip = document.querySelectorAll<HTMLButtonElement>('.candidate-window-chip')[number - 1];
  if (!chip) return;
  chip.click();
  let tries = 0;
  const play = () => {
    // Gone with its result, or its clips never came: nothing to play.
    if (!chip.isConnected || ++tries > 100) return;
    const button = document.querySelector<HTMLButtonElement>('.btn-player-play');
    if (chip.disabled || !chip.classList.contains('active')) {
      setTimeout(play, 100);
      return;
    }
    if (button && !button.classList.contains('is-playing')) button.click();
    chip.focus();
  };
  setTimeout(play, 0);
}

function Timeline(props: { report: SimilarityReport; side: Side; playable: boolean }) {
  const meta = () => (props.side === 'A' ? props.report.track_a_meta : props.report.track_b_meta);
  const length = () => meta().duration_secs;
  const order = () => passageOrder(props.report.candidate_windows);
  const shared = () => {
    const w = props.report.sample.detected ? props.report.sample.window : null;
    if (!w) return null;
    const [start, end] = sideOf(w, props.side);
    return spanOf(start, end, length());
  };
  return (
    <div class="timeline" role="group" aria-label={`Track ${props.side}: ${meta().filename}, ${minSec(length())}`}>
      <div class="timeline-head">
        <span class="timeline-name">{`Track ${props.side}`}</span>
        <span class="muted timeline-file">{meta().filename}</span>
      </div>
      <div class={`timeline-bar timeline-${props.side.toLowerCase()}`}>
        <Show when={shared()}>
          {(span) => (
            <span
              class="timeline-shared"
              style={{ left: `${span().left}%`, width: `${span().width}%` }}
              title="Shared recording"
            >
              <span class="visually-hidden">Shared recording</span>
            </span>
          )}
        </Show>
        <For each={order()}>
          {(index, at) => {
            const w = props.report.candidate_windows[index];
            const [start, end] = sideOf(w, props.side);
            const span = spanOf(start, end, length());
            const label = `Passage ${at() + 1}: ${timeRange(start, end)}`;
            return (
              <Show when={span}>
                {(s) => (
                  <Show
                    when={props.playable}
                    fallback={
                      <span class="timeline-passage" style={{ left: `${s().left}%`, width: `${s().width}%` }} title={label}>
                        <span class="timeline-number">{at() + 1}</span>
                      </span>
                    }
                  >
                    <button
                      type="button"
                      class="timeline-passage"
                      style={{ left: `${s().left}%`, width: `${s().width}%` }}
                      aria-label={`Play ${label}`}
                      title={label}
                      onClick={() => playPassage(at() + 1)}
                    >
                      <span class="timeline-number" aria-hidden="true">
                        {at() + 1}
                      </span>
                    </button>
                  </Show>
                )}
              </Show>
            );
          }}
        </For>
      </div>
      <div class="timeline-axis" aria-hidden="true">
        <For each={ticks(length())}>
          {(t) => (
            <span class="timeline-tick" style={{ left: `${length() > 0 ? (t / length()) * 100 : 0}%` }}>
              {minSec(t)}
            </span>
          )}
        </For>
      </div>
    </div>
  );
}

export function TrackTimelines(props: { report: SimilarityReport }) {
  const playable = () => props.report.has_overlap_audio && props.report.candidate_windows.length > 0;
  return (
    <section class="timelines" aria-labelledby="timelines-title">
      <h3 id="timelines-title" class="card-title">
        Where the passages are
      </h3>
      <p class="muted">
        {playable()
          ? 'Each track from start to end: numbered marks are the matching passages (press one to play it), the striped band is a shared recording.'
          : 'Each track from start to end: numbered marks are the matching passages, the striped band is a shared recording.'}
      </p>
      <Timeline report={props.report} side="A" playable={playable()} />
      <Timeline report={props.report} side="B" playable={playable()} />
    </section>
  );
}
