// The progress card shown while a comparison runs.
import { createEffect, createSignal, For, on, onCleanup } from 'solid-js';
import { fixed, minSec, STAGES, stageState } from '../format';
import type { PipelineProgress } from '../records';

// startedAt: the Date.now() of the comparison's start, from the caller's
// state (an inline Date.now() in the JSX would be read afresh each time).
export function ProgressBar(props: { progress: PipelineProgress | null; startedAt: number }) {
  const pct = () => props.progress?.pct ?? null;
  const done = () => (pct() ?? 0) >= 100;

  // Elapsed time from the start stamp rather than counting ticks: a
  // background tab throttles timers, and the clock should not fall behind.
  const [now, setNow] = createSignal(Date.now());
  const timer = setInterval(() => {
    if (!done()) setNow(Date.now());
  }, 1000);
  onCleanup(() => clearInterval(timer));
  const elapsed = () => Math.max(0, Math.floor((now() - props.startedAt) / 1000));

  // At 100 % the rings come to rest on a full turn rather than stopping dead.
  let spinner: SVGSVGElement | undefined;
  createEffect(
    on(done, (finished, was) => {
      if (finished && was === false && spinner) window.Quaverly?.snapSpinner?.(spinner);
    }),
  );

  return (
    <section class="card progress-card" aria-labelledby="progress-title" tabIndex={-1}>
      <div class="progress-head">
        <svg
          ref={spinner}
          class="progress-spinner"
          data-running={done() ? 'false' : 'true'}
          role="img"
          aria-label="Analysing audio"
          viewBox="0 0 40 40"
          width="40"
          height="40"
        >
          <circle class="ring-a" cx="20" cy="20" r="17" />
          <circle class="ring-b" cx="20" cy="20" r="11" />
        </svg>
        <h2 id="progress-title" class="card-title">
          Analysing on this device
        </h2>
        <span class="progress-pct">{`${fixed(pct() ?? 0, 0)}%`}</span>
      </div>
      <div
        class="progress-track"
        role="progressbar"
        aria-labelledby="progress-title"
        aria-valuemin="0"
        aria-valuemax="100"
        aria-valuenow={Math.round(pct() ?? 0)}
      >
        <div class="progress-fill" style={`width: ${fixed(pct() ?? 0, 1)}%`} />
      </div>
      <p class="progress-ticker" aria-live="polite">
        {props.progress?.message ?? 'Starting the analysis engine on this device...'}
      </p>
      <p class="progress-time muted">
        Time so far <span class="progress-elapsed">{minSec(elapsed())}</span>
      </p>
      <ol class="stage-pills">
        <For each={STAGES}>
          {(stage, i) => (
            <li
              class={`stage-pill ${stageState(i(), pct())}`}
              aria-current={stageState(i(), pct()) === 'active' ? 'step' : undefined}
            >
              <span class="stage-number">{i() + 1}</span> {stage.label}
            </li>
          )}
        </For>
      </ol>
    </section>
  );
}
