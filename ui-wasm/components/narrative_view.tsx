// The summary card: the engine's narrative as label and value rows.
import { For, Match, Switch } from 'solid-js';
import { pageTimes, parseSummary } from '../format';
import type { SimilarityReport } from '../records';

export function NarrativeSummaryCard(props: { report: SimilarityReport | null; analysing?: boolean }) {
  return (
    <section class="card narrative-card" aria-labelledby="narrative-title">
      <div class="narrative-head">
        <h2 id="narrative-title" class="card-title">
          Summary
        </h2>
        <span class="pill narrative-tag">Automatic</span>
      </div>
      <p class="muted">Written from the measurements below, without any AI model</p>
      <Switch
        fallback={
          <p class="muted">
            Upload or specify Track A and Track B above and click 'Analyse tracks' to generate a forensic
            musicological report.
          </p>
        }
      >
        <Match when={props.report}>
          {(report) => (
            <div class="narrative-rows">
              <For each={parseSummary(report().musicological_summary)}>
                {(row) => (
                  <div class="narrative-row">
                    <h3 class="narrative-label">{row.label}</h3>
                    <p class="narrative-value">{pageTimes(row.value)}</p>
                  </div>
                )}
              </For>
            </div>
          )}
        </Match>
        <Match when={props.analysing}>
          <p class="muted">Generating musicological narrative...</p>
        </Match>
      </Switch>
    </section>
  );
}
