// The folder check against a fake engine client: which files it keeps, one
// comparison at a time in file order, Stop, the rows, and the CSV it saves.
import { cleanup, fireEvent, render, screen, waitFor } from '@solidjs/testing-library';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { QuaverlyGlobal } from '../service';
import type { ChosenTrack } from '../track';

const REFERENCE = { type: 'FileUpload', data: { name: 'ref "mix".wav', bytes_b64: 'UklGRg==' } } as const;

vi.mock('../components/dropzone', async (original) => ({
  ...(await original<typeof import('../components/dropzone')>()),
  TrackInput: (props: { title: string; onChoose: (t: ChosenTrack | null) => void }) => (
    <button
      type="button"
      onClick={() => props.onChoose({ source: REFERENCE, name: REFERENCE.data.name, kind: 'Local file' })}
    >
      {`pick ${props.title}`}
    </button>
  ),
}));

const { BatchScan } = await import('../components/batch_scan');

interface Deferred {
  resolve: (text: string) => void;
  reject: (reason: unknown) => void;
}

let analyses: { request: Record<string, unknown>; answer: Deferred }[];
let batchCsv: ReturnType<typeof vi.fn>;

beforeEach(() => {
  analyses = [];
  batchCsv = vi.fn(async () => 'the,csv\n');
  window.Quaverly = {
    analyse: vi.fn(
      (json: string) =>
        new Promise<string>((resolve, reject) => analyses.push({ request: JSON.parse(json), answer: { resolve, reject } })),
    ),
    batchCsv,
  } as unknown as QuaverlyGlobal;
});

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

const fileOf = (name: string, text = 'RIFF') => new File([text], name);
const unreadable = (name: string) => {
  const file = fileOf(name);
  file.arrayBuffer = () => Promise.reject(new DOMException('gone', 'NotReadableError'));
  return file;
};

const folderInput = () => document.querySelector<HTMLInputElement>('input.batch-folder-input')!;
const filesInput = () => document.querySelector<HTMLInputElement>('input.batch-files-input')!;
const choose = (input: HTMLInputElement, files: File[]) => fireEvent.change(input, { target: { files } });
const status = () => document.querySelector('.batch-status')?.textContent;
const button = (name: string | RegExp) => screen.getByRole('button', { name }) as HTMLButtonElement;
const tableRows = () =>
  [...document.querySelectorAll('#batch-results tbody tr')].map((tr) =>
    [...tr.querySelectorAll('td')].map((td) => td.textContent),
  );
const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

const report = (score: number, extra: Record<string, unknown> = {}) =>
  JSON.stringify({
    quaverly_score_pct: score,
    quaverly_verdict_label: 'Strong overlap',
    harmonic: { harmonic_match_pct: 80.5 },
    melody: { melody_match_pct: 12.4 },
    timbre: { texture_match_pct: 99.6 },
    rhythm: { pattern_match_pct: 0 },
    sample: { detected: false },
    track_a_meta: {},
    track_b_meta: {},
    candidate_windows: [
      { track_a_start_sec: 35.9, track_a_end_sec: 50.2, track_b_start_sec: 70, track_b_end_sec: 605.99 },
      { track_a_start_sec: 1, track_a_end_sec: 2, track_b_start_sec: 3, track_b_end_sec: 4 },
    ],
    ...extra,
  });

function startCheck(files: File[]) {
  render(() => <BatchScan />);
  fireEvent.click(button('pick Track to check against'));
  choose(folderInput(), files);
  fireEvent.click(button(/^Check all/));
}

describe('choosing files', () => {
  it('offers a folder picker and an audio multi-file picker', () => {
    render(() => <BatchScan />);
    expect(folderInput().hasAttribute('webkitdirectory')).toBe(true);
    expect(filesInput().multiple).toBe(true);
    expect(filesInput().accept).toBe('audio/*');
    expect(status()).toBe('No files chosen yet.');
  });

  it.each([
    ['folder', ['Song.MP3', 'notes.txt', 'take.opus'], '2 audio files ready.', 'Check all 2 files'],
    ['files', ['one.wav'], '1 audio file ready.', 'Check all 1 files'],
    ['files', ['a.FLAC', 'b.m4a', 'c.aac', 'd.ogg', 'e.oga', 'f.wav'], '6 audio files ready.', 'Check all 6 files'],
    ['folder', ['cover.jpg', 'wav', 'mix.wav.bak', 'mp3.txt'], 'No files chosen yet.', 'Check all 0 files'],
  ])('from the %s picker keeps the audio files of %j', (picker, names, text, label) => {
    render(() => <BatchScan />);
    choose(picker === 'folder' ? folderInput() : filesInput(), names.map((n) => fileOf(n)));
    expect(status()).toBe(text);
    expect(button(/^Check all/).textContent).toBe(label);
  });

  it.each([
    ['without a reference', false, [fileOf('a.wav')], 'Choose the track to check against first.'],
    ['without files', true, [], 'Choose a folder (or some files) to check.'],
  ])('says what is missing %s', (_, withReference, files, text) => {
    render(() => <BatchScan />);
    if (withReference) fireEvent.click(button('pick Track to check against'));
    choose(filesInput(), files);
    fireEvent.click(button(/^Check all/));
    expect(status()).toBe(text);
    expect(window.Quaverly.analyse).not.toHaveBeenCalled();
  });
});

describe('checking', () => {
  it('compares the files one after another, lists every outcome and saves the CSV', async () => {
    startCheck([fileOf('a.wav', 'AAAA'), unreadable('gone.flac'), fileOf('c "live".ogg'), fileOf('d.mp3')]);
    expect(status()).toBe('Reading file 1 of 4: a.wav');
    expect(button('Stop')).toBeTruthy();
    await waitFor(() => expect(analyses).toHaveLength(1));
    expect(analyses[0].request).toEqual({
      track_a: REFERENCE,
      track_b: { type: 'FileUpload', data: { name: 'a.wav', bytes_b64: btoa('AAAA') } },
      separate_vocals: false,
      vocals_a: null,
      vocals_b: null,
    });

    analyses[0].answer.resolve(report(62.5, { sample: { detected: true } }));
    // The unreadable file becomes a row without a comparison.
    await waitFor(() => expect(analyses).toHaveLength(2));
    expect(status()).toBe('Reading file 3 of 4: c "live".ogg');
    analyses[1].answer.reject('An analysis is already running.');
    await waitFor(() => expect(analyses).toHaveLength(3));
    analyses[2].answer.resolve(report(7, { candidate_windows: [] }));

    await waitFor(() => expect(status()).toBe('Done: 4 files checked.'));
    expect(tableRows()).toEqual([
      ['a.wav', '62% Strong overlap Shared recording', '80%', '12%', '100%', '0%', 'A 0:35-0:50 / B 1:10-10:05'],
      ['gone.flac Could not read the file', '0% ', '0%', '0%', '0%', '0%', ''],
      ['c "live".ogg An analysis is already running.', '0% ', '0%', '0%', '0%', '0%', ''],
      ['d.mp3', '7% Strong overlap', '80%', '12%', '100%', '0%', ''],
    ]);

    const saved: { href: string; download: string }[] = [];
    vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function (this: HTMLAnchorElement) {
      saved.push({ href: this.href, download: this.download });
    });
    const blobs: Blob[] = [];
    const revoke = vi.fn();
    Object.assign(URL, {
      createObjectURL: (blob: Blob) => {
        blobs.push(blob);
        return 'blob:csv-1';
      },
      revokeObjectURL: revoke,
    });

    // A report the page script cannot write is said in the status line.
    batchCsv.mockRejectedValueOnce('The comparison report could not be read.');
    fireEvent.click(button('Download CSV'));
    await waitFor(() => expect(status()).toBe('The comparison report could not be read.'));
    expect(saved).toEqual([]);

    fireEvent.click(button('Download CSV'));
    await waitFor(() => expect(saved).toEqual([{ href: 'blob:csv-1', download: 'quaverly-folder-check.csv' }]));
    const [reference, rows] = batchCsv.mock.calls[1];
    expect(reference).toBe('ref "mix".wav');
    expect(rows.map((r: { file: string; error: string | null }) => [r.file, r.error])).toEqual([
      ['a.wav', null],
      ['gone.flac', 'Could not read the file'],
      ['c "live".ogg', 'An analysis is already running.'],
      ['d.mp3', null],
    ]);
    // The report goes to the engine as the comparison call answered it.
    expect(JSON.parse(rows[0].report)).toEqual(JSON.parse(report(62.5, { sample: { detected: true } })));
    expect([rows[1].report, rows[2].report]).toEqual([null, null]);
    expect(blobs[0].type).toBe('text/csv');
    expect(await blobs[0].text()).toBe('the,csv\n');
    expect(revoke).toHaveBeenCalledWith('blob:csv-1');
  });

  it('opens a checked row as the full comparison of its file against the reference', async () => {
    const opened: [unknown, File][] = [];
    const a = fileOf('a.wav', 'AAAA');
    render(() => <BatchScan onOpen={(reference, file) => opened.push([reference, file])} />);
    fireEvent.click(button('pick Track to check against'));
    choose(folderInput(), [a, fileOf('b.wav')]);
    fireEvent.click(button(/^Check all/));
    await waitFor(() => expect(analyses).toHaveLength(1));
    analyses[0].answer.resolve(report(40));
    await waitFor(() => expect(analyses).toHaveLength(2));
    analyses[1].answer.reject('Track B is damaged.');
    await waitFor(() => expect(status()).toBe('Done: 2 files checked.'));
    // A row with an error has nothing to open.
    expect(screen.queryByRole('button', { name: 'Open the full comparison of b.wav' })).toBeNull();
    fireEvent.click(button('Open the full comparison of a.wav'));
    expect(opened).toHaveLength(1);
    expect((opened[0][0] as { source: unknown }).source).toEqual(REFERENCE);
    expect(opened[0][1]).toBe(a);
  });

  it('stops after the file being compared, and a new check starts afresh', async () => {
    startCheck([fileOf('a.wav'), fileOf('b.wav'), fileOf('c.wav')]);
    await waitFor(() => expect(analyses).toHaveLength(1));
    fireEvent.click(button('Stop'));
    analyses[0].answer.resolve(report(40));
    await waitFor(() => expect(status()).toBe('Stopped after 1 of 3 files.'));
    await flush();
    expect(analyses).toHaveLength(1);
    expect(tableRows().map((r) => r[0])).toEqual(['a.wav']);
    expect(button('Download CSV')).toBeTruthy();

    fireEvent.click(button('Check all 3 files'));
    expect(tableRows()).toEqual([]);
    expect(status()).toBe('Reading file 1 of 3: a.wav');
    await waitFor(() => expect(analyses).toHaveLength(2));
  });
});
