// The method appendix: what was compared and how to read the numbers.
// Printed with the report.
import { createSignal, For, onCleanup } from 'solid-js';
import accuracy from 'virtual:quaverly-accuracy';
import { evaluationSentences } from '../accuracy';
import { fixed, minSec, passageText, percent, plural } from '../format';
import type { AudioMetadata, SimilarityReport } from '../records';
import type { VocalsOutcome } from '../service';
import { QUAVERLY_VERSION } from '../settings';

// Where the melody was measured: a stem is named only when one was used.
export function melodySource(vocals: VocalsOutcome): string {
  if (vocals === 'unknown') return 'the lead line of each track';
  return vocals === 'used' ? 'the separated vocals of each track' : 'the lead line of each full mix';
}

function TrackFacts(props: { side: 'A' | 'B'; meta: AudioMetadata }) {
  const m = () => props.meta;
  return (
    <table class="data-table appendix-table">
      <caption>{`Track ${props.side}: ${m().filename}`}</caption>
      <tbody>
        <tr>
          <th scope="row">SHA-256</th>
          <td class="hash">{m().sha256_hex}</td>
        </tr>
        <tr>
          <th scope="row">Length, format</th>
          <td>{`${minSec(m().duration_secs)}, ${m().sample_rate} Hz, ${m().channels} ${plural(m().channels, 'channel')}`}</td>
        </tr>
        <tr>
          <th scope="row">Key, tempo</th>
          <td>{`${m().detected_key}, ${fixed(m().detected_bpm, 0)} BPM`}</td>
        </tr>
      </tbody>
    </table>
  );
}

export function MethodAppendix(props: { report: SimilarityReport; vocals: VocalsOutcome }) {
  const r = () => props.report;
  // The stamp follows the moment of printing, not of the first render.
  const [printed, setPrinted] = createSignal(new Date().toISOString());
  const stamp = () => setPrinted(new Date().toISOString());
  window.addEventListener('beforeprint', stamp);
  onCleanup(() => window.removeEventListener('beforeprint', stamp));

  const measures = () => [
    `Harmony (${percent(r().harmonic.harmonic_match_pct, 1)}): how closely the chord and key movement of the two recordings follow each other, allowing for a change of key.`,
    `Melody (${percent(r().melody.melody_match_pct, 1)}): how closely the main melodic line follows the same shape, measured on ${melodySource(props.vocals)}.`,
    `Sound (${percent(r().timbre.texture_match_pct, 1)}): how alike the tone colour and production are.`,
    `Rhythm (${percent(r().rhythm.pattern_match_pct, 1)}): how alike the rhythmic patterns are.`,
    `Shared recording: whether the same audio appears in both, including sped up, slowed or pitch-shifted (${r().sample.detected ? 'found' : 'not found'}).`,
  ];

  return (
    <section class="card print-appendix" aria-labelledby="appendix-title">
      <h2 id="appendix-title" class="card-title">
        Method appendix
      </h2>

      <h3>What was compared</h3>
      <TrackFacts side="A" meta={r().track_a_meta} />
      <TrackFacts side="B" meta={r().track_b_meta} />
      <p>
        The hashes identify the exact files analysed: the same files give the same hashes, and any change to a file
        changes its hash.
      </p>

      <h3>What each measure means</h3>
      <ul>
        <For each={measures()}>{(item) => <li>{item}</li>}</For>
      </ul>
      <p>
        A shared recording is reported only when the matching fingerprints of the two recordings line up at one time
        offset far more often than at every other offset of the same stretch, which chance agreements between
        unrelated recordings do not, and when the single spectral peaks of that stretch confirm the offset in the same
        way. Where another recording plays over a sample and too few fingerprints survive, the peaks alone decide,
        with a higher bar. A sped-up, slowed or shifted reading is set aside for another only when that other reading
        stands out in the same way. The change of key is decided beat by beat, so it holds when the two
        recordings are played at different tempos.
      </p>

      <h3>How the score was tested</h3>
      <For each={evaluationSentences(accuracy)}>{(sentence) => <p>{sentence}</p>}</For>

      <h3>This analysis</h3>
      <table class="data-table appendix-table">
        <tbody>
          <tr>
            <th scope="row">Quaverly score</th>
            <td>{`${percent(r().quaverly_score_pct, 1)} (${r().quaverly_verdict_label})`}</td>
          </tr>
          <tr>
            <th scope="row">Most alike passage</th>
            <td>{passageText(r().peak_overlap_window)}</td>
          </tr>
          <tr>
            <th scope="row">Engine</th>
            <td>{`Quaverly ${QUAVERLY_VERSION} (web engine, run on the user's device)`}</td>
          </tr>
          <tr>
            <th scope="row">Printed</th>
            <td>{printed()}</td>
          </tr>
        </tbody>
      </table>
      <p class="muted">
        This appendix records what was checked and what the measurements were. It is not a finding about copying,
        legal advice, or a rights clearance.
      </p>
    </section>
  );
}
