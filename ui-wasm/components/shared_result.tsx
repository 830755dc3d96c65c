// "Shared result": the summary a link carried, shown without analysing
// anything, and, once two files are analysed, whether they are the same
// files and give the same score.
import { Show } from 'solid-js';
import { num, str } from '../../page/scripts/quaverly_features/share_summary';
import { percent } from '../format';
import type { SimilarityReport } from '../records';
import { fileCheck, type SharedPayload } from '../sharing';

// Unclamped: a link shows the figures it carries.
const pct = (value: unknown) => percent(num(value), 0, false);

export function SharedResult(props: { payload: SharedPayload; report: SimilarityReport | null }) {
  const p = () => props.payload;
  const check = () => (props.report ? fileCheck(p(), props.report) : null);
  return (
    <section class="card shared-result" role="region" aria-label="Shared result">
      <h2 class="section-title">Shared result</h2>
      <p class="shared-note">
        This was saved in the link you opened; nothing was analysed again. To check it, add the same two files below
        and analyse them: Quaverly will confirm whether the files and the score match.
      </p>
      <p class="shared-score tabular">{`${pct(p().quaverlyScore)} ${str(p().verdictLabel)}`}</p>
      <div class="shared-table-wrap">
        <table class="theory-table shared-table">
          <tbody>
            <tr>
              <th scope="row">Track A</th>
              <td class="shared-name">{str(p().trackAName)}</td>
              <td class="tabular">{str(p().trackATime)}</td>
            </tr>
            <tr>
              <th scope="row">Track B</th>
              <td class="shared-name">{str(p().trackBName)}</td>
              <td class="tabular">{str(p().trackBTime)}</td>
            </tr>
            <tr>
              <th scope="row">Keys</th>
              <td colSpan={2}>{`${str(p().keyA)} vs ${str(p().keyB)}`}</td>
            </tr>
            <tr>
              <th scope="row">Harmony / melody / sound / rhythm</th>
              <td colSpan={2} class="tabular">
                {`${pct(p().harmonicPct)} / ${pct(p().melodyPct)} / ${pct(p().timbrePct)} / ${pct(p().patternPct)}`}
              </td>
            </tr>
            <Show when={str(p().sharedRecording)}>
              {(text) => (
                <tr>
                  <th scope="row">Shared recording</th>
                  <td colSpan={2}>{text()}</td>
                </tr>
              )}
            </Show>
            <Show when={str(p().hashA) && str(p().hashB)}>
              <tr>
                <th scope="row">File SHA-256</th>
                <td class="tabular shared-hash">{`${str(p().hashA)}…`}</td>
                <td class="tabular shared-hash">{`${str(p().hashB)}…`}</td>
              </tr>
            </Show>
          </tbody>
        </table>
      </div>
      <Show when={check()}>
        {(c) => (
          <p role="status" class="receipt-pill" classList={{ ok: c().ok, mismatch: !c().ok }}>
            {c().text}
          </p>
        )}
      </Show>
    </section>
  );
}
