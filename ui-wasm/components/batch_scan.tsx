// The folder check: one reference track compared with every audio file of a
// folder (or a set of files), one after another on this device, a row of
// scores per file, and the rows as a CSV report written by the engine.
import { batch, createSignal, For, onCleanup, Show } from 'solid-js';
import { fixed, minSec } from '../format';
import type { AudioSource, SimilarityReport } from '../records';
import { compareTracks, type QuaverlyGlobal } from '../service';
import type { ChosenTrack } from '../track';
import { encodeBase64 } from '../../shared-ts/base64';
import { TrackInput } from './dropzone';

const CSV_FILE_NAME = 'quaverly-folder-check.csv';
const READ_ERROR = 'Could not read the file';
const NO_REFERENCE = 'Choose the track to check against first.';
const NO_FILES = 'Choose a folder (or some files) to check.';
// When the page script cannot write the report at all.
const CSV_UNAVAILABLE = 'The CSV report could not be written. Reload the page and try again.';

const AUDIO_NAME = /\.(wav|mp3|flac|m4a|aac|ogg|oga|opus)$/;

const isAudioFileName = (name: string): boolean => AUDIO_NAME.test(name.toLowerCase());

const readyStatus = (count: number): string =>
  count === 0 ? 'No files chosen yet.' : `${count} audio file${count === 1 ? '' : 's'} ready.`;

interface CsvRow {
  file: string;
  report?: string | null;
  error?: string | null;
}
type BatchCsv = (reference: string, rows: readonly CsvRow[]) => Promise<string>;

interface Row {
  file: string;
  verdict: string;
  closestPassage: string;
  error: string | null;
  score: number;
  harmony: number;
  melody: number;
  sound: number;
  rhythm: number;
  sharedRecording: boolean;
  // The report as JSON text, for the engine to write its CSV line.
  reportJson: string | null;
}

function reportRow(file: string, report: SimilarityReport): Row {
  const w = Array.isArray(report.candidate_windows) ? report.candidate_windows[0] : undefined;
  return {
    file,
    verdict: report.quaverly_verdict_label,
    closestPassage: w
      ? `A ${minSec(w.track_a_start_sec)}-${minSec(w.track_a_end_sec)} / B ${minSec(w.track_b_start_sec)}-${minSec(w.track_b_end_sec)}`
      : '',
    error: null,
    score: report.quaverly_score_pct,
    harmony: report.harmonic.harmonic_match_pct,
    melody: report.melody.melody_match_pct,
    sound: report.timbre.texture_match_pct,
    rhythm: report.rhythm.pattern_match_pct,
    sharedRecording: report.sample.detected === true,
    reportJson: JSON.stringify(report),
  };
}

const errorRow = (file: string, error: string): Row => ({
  file,
  verdict: '',
  closestPassage: '',
  error,
  score: 0,
  harmony: 0,
  melody: 0,
  sound: 0,
  rhythm: 0,
  sharedRecording: false,
  reportJson: null,
});

const pct = (x: number) => `${fixed(x, 0)}%`;

async function checkFile(reference: AudioSource, file: File, onProgress: (pct: number) => void): Promise<Row> {
  let bytes: Uint8Array;
  try {
    bytes = new Uint8Array(await file.arrayBuffer());
  } catch {
    return errorRow(file.name, READ_ERROR);
  }
  const outcome = await compareTracks(
    {
      track_a: reference,
      track_b: { type: 'FileUpload', data: { name: file.name, bytes_b64: encodeBase64(bytes) } },
      separate_vocals: false,
      vocals_a: null,
      vocals_b: null,
    },
    (progress) => onProgress(progress.pct),
  );
  return outcome.ok ? reportRow(file.name, outcome.value) : errorRow(file.name, outcome.error);
}

function saveFile(text: string): void {
  const address = URL.createObjectURL(new Blob([text], { type: 'text/csv' }));
  const link = document.createElement('a');
  link.href = address;
  link.download = CSV_FILE_NAME;
  document.body.append(link);
  link.click();
  link.remove();
  URL.revokeObjectURL(address);
}

// One checked file, with what opens its full comparison.
interface CheckedRow extends Row {
  against: ChosenTrack;
  source: File;
}

export function BatchScan(props: { onOpen?: (reference: ChosenTrack, file: File) => void }) {
  const [reference, setReference] = createSignal<ChosenTrack | null>(null);
  const [files, setFiles] = createSignal<File[]>([]);
  const [status, setStatus] = createSignal(readyStatus(0));
  const [scanning, setScanning] = createSignal(false);
  const [stopping, setStopping] = createSignal(false);
  const [rows, setRows] = createSignal<CheckedRow[]>([]);
  // Files finished plus the current one's share, out of the count.
  const [done, setDone] = createSignal(0);

  let folderInput: HTMLInputElement | undefined;
  let filesInput: HTMLInputElement | undefined;
  // The reference the rows were checked against, for the report's header
  // even if the card changes afterwards.
  let checkedAgainst = '';
  // Leaving the panel ends the check after the current file; its answer
  // then has nowhere to go.
  let gone = false;
  onCleanup(() => {
    gone = true;
  });

  const choose = (input: HTMLInputElement) => {
    const kept = [...(input.files ?? [])].filter((file) => isAudioFileName(file.name));
    // The same folder can be chosen again.
    input.value = '';
    batch(() => {
      setFiles(kept);
      setStatus(readyStatus(kept.length));
    });
  };

  const check = async () => {
    const ref = reference();
    if (!ref) return setStatus(NO_REFERENCE);
    const list = files();
    if (list.length === 0) return setStatus(NO_FILES);
    checkedAgainst = ref.name;
    batch(() => {
      setScanning(true);
      setStopping(false);
      setRows([]);
      setDone(0);
    });
    let checked = 0;
    for (const [i, file] of list.entries()) {
      if (stopping()) break;
      setStatus(`Reading file ${i + 1} of ${list.length}: ${file.name}`);
      const row = await checkFile(ref.source, file, (p) => setDone(i + Math.min(Math.max(p, 0), 100) / 100));
      if (gone) return;
      checked++;
      batch(() => {
        setRows((previous) => [...previous, { ...row, against: ref, source: file }]);
        setDone(checked);
      });
    }
    batch(() => {
      setStatus(
        checked < list.length ? `Stopped after ${checked} of ${list.length} files.` : `Done: ${list.length} files checked.`,
      );
      setScanning(false);
    });
  };

  const download = async () => {
    const write = (window.Quaverly as (QuaverlyGlobal & { batchCsv?: BatchCsv }) | undefined)?.batchCsv;
    if (!write) return setStatus(CSV_UNAVAILABLE);
    const csvRows = rows().map((row) => ({ file: row.file, report: row.reportJson, error: row.error }));
    let text: string;
    try {
      text = await write(checkedAgainst, csvRows);
    } catch (reason) {
      return setStatus(typeof reason === 'string' ? reason : CSV_UNAVAILABLE);
    }
    saveFile(text);
  };

  return (
    <section class="batch-panel" aria-label="Check a folder">
      <div class="track-columns">
        <div class="track-column">
          <TrackInput
            which="A"
            title="Track to check against"
            subtitle="Every file in the folder is compared with this one"
            track={reference()}
            onChoose={(track) => setReference(track)}
            disabled={scanning()}
          />
        </div>
        <div class="track-column">
          <section class="card batch-folder" aria-labelledby="batch-folder-title">
            <header class="track-input-head">
              <h2 class="card-title" id="batch-folder-title">
                Folder to check
              </h2>
              <p class="muted">Audio files, checked on this device</p>
            </header>
            <div class="batch-pickers">
              <button type="button" class="btn btn-ghost" disabled={scanning()} onClick={() => folderInput?.click()}>
                Choose a folder
              </button>
              <button type="button" class="btn btn-ghost" disabled={scanning()} onClick={() => filesInput?.click()}>
                Or choose files
              </button>
              <input
                ref={(input) => {
                  folderInput = input;
                  input.setAttribute('webkitdirectory', '');
                }}
                class="batch-folder-input"
                type="file"
                multiple
                hidden
                onChange={(event) => choose(event.currentTarget)}
              />
              <input
                ref={filesInput}
                class="batch-files-input"
                type="file"
                multiple
                accept="audio/*"
                hidden
                onChange={(event) => choose(event.currentTarget)}
              />
            </div>
            <p class="batch-status" role="status">
              {status()}
            </p>
            <Show when={scanning()}>
              <progress class="batch-progress" aria-label="Files checked" max={files().length} value={done()} />
            </Show>
            <div class="batch-actions">
              <Show
                when={scanning()}
                fallback={
                  <button type="button" class="btn btn-primary" onClick={() => void check()}>
                    {`Check all ${files().length} files`}
                  </button>
                }
              >
                {/* The file being compared finishes first. */}
                <button type="button" class="btn btn-primary" disabled={stopping()} onClick={() => setStopping(true)}>
                  Stop
                </button>
              </Show>
              <Show when={!scanning() && rows().length > 0}>
                <button type="button" class="btn btn-ghost" onClick={() => void download()}>
                  Download CSV
                </button>
              </Show>
            </div>
          </section>
        </div>
      </div>

      <Show when={rows().length > 0}>
        <section class="card batch-results" id="batch-results" aria-label="Folder check results">
          <div class="table-scroll">
            <table class="data-table">
              <thead>
                <tr>
                  <For each={['File', 'Score', 'Harmony', 'Melody', 'Sound', 'Rhythm', 'Closest passage']}>
                    {(name) => <th scope="col">{name}</th>}
                  </For>
                </tr>
              </thead>
              <tbody>
                <For each={rows()}>
                  {(row) => (
                    <tr>
                      <td>
                        <Show when={props.onOpen && !row.error} fallback={row.file}>
                          <button
                            type="button"
                            class="btn-link batch-open"
                            aria-label={`Open the full comparison of ${row.file}`}
                            onClick={() => props.onOpen?.(row.against, row.source)}
                          >
                            {row.file}
                          </button>
                        </Show>
                        <Show when={row.error}>{(error) => <span class="track-error">{` ${error()}`}</span>}</Show>
                      </td>
                      <td>
                        {`${pct(row.score)} `}
                        <span class="batch-verdict">{row.verdict}</span>
                        <Show when={row.sharedRecording}>
                          <span class="batch-flag"> Shared recording</span>
                        </Show>
                      </td>
                      <td>{pct(row.harmony)}</td>
                      <td>{pct(row.melody)}</td>
                      <td>{pct(row.sound)}</td>
                      <td>{pct(row.rhythm)}</td>
                      <td>{row.closestPassage}</td>
                    </tr>
                  )}
                </For>
              </tbody>
            </table>
          </div>
        </section>
      </Show>
    </section>
  );
}
