// The listening panel against a fake page script: its texts and rules, and
// the order in which it calls the player and the engine client.
import { cleanup, fireEvent, render, screen, waitFor } from '@solidjs/testing-library';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  harmonicLockLabel,
  listeningClipData,
  mixText,
  OverlapPlayer,
  readMix,
  showsCadenceChip,
  type KeyMode,
} from '../components/overlap_player';
import type { SimilarityReport } from '../records';
import type { QuaverlyGlobal } from '../service';
import { passage } from './fixtures';

// Only what the panel reads.
function makeReport(edit: (r: SimilarityReport) => void = () => {}): SimilarityReport {
  const r = {
    quaverly_score_pct: 62.5,
    quaverly_verdict_label: 'Strong similarity',
    harmonic: { shared_roman_cadence: 'Track A [ii - V] vs Track B [IV - I]', harmonic_match_pct: 81.2 },
    melody: { melody_match_pct: 62 },
    timbre: { texture_match_pct: 43.9 },
    rhythm: { pattern_match_pct: 64 },
    track_a_meta: { filename: 'first.wav', detected_key: 'C Major', roman_progression: 'I - IV - V' },
    track_b_meta: { filename: 'second.mp3', detected_key: 'E Major', roman_progression: 'ii - V - I' },
    peak_overlap_window: passage(35.9, 50, 70, 125.5),
    candidate_windows: [passage(35.9, 50, 70, 125.5, 91.5), passage(NaN, 12, -3, 20, 64.4)],
    has_overlap_audio: true,
    semitone_shift: -4,
  } as unknown as SimilarityReport;
  edit(r);
  return r;
}

let q: QuaverlyGlobal;

beforeEach(() => {
  q = {
    loadWindowClips: vi.fn(async () => '1'),
    overlapAudioUrl: vi.fn(async (key: string) => `blob:${key}`),
    playerLoad: vi.fn(async () => true),
    playerPlay: vi.fn(() => true),
    playerPause: vi.fn(),
    playerStop: vi.fn(),
    playerSetMix: vi.fn(),
    playerSetInverted: vi.fn(),
    drawSuperimposedWaveform: vi.fn(),
  } as unknown as QuaverlyGlobal;
  window.Quaverly = q;
});

afterEach(() => cleanup());

const show = (report = makeReport()) => render(() => <OverlapPlayer report={report} />);
const button = (name: string | RegExp) => screen.getByRole('button', { name }) as HTMLButtonElement;
const slider = () => screen.getByRole('slider') as HTMLInputElement;
const mixShown = () => document.querySelector('.mix-text')!.textContent;
const chips = () => [...document.querySelectorAll<HTMLButtonElement>('.candidate-window-chip')];

describe('rules of the panel', () => {
  it.each([
    [73, '73% B / 27% A'],
    [27, '73% A / 27% B'],
    [50.4, '50 / 50 blend'],
    [50.5, '51% B / 49% A'],
    [49.5, '50 / 50 blend'],
    [0, '100% A / 0% B'],
    [100, '100% B / 0% A'],
  ])('mix %d reads "%s"', (mix, text) => {
    expect(mixText(mix)).toBe(text);
  });

  it.each([
    ['73', 73],
    ['abc', 50],
    ['', 50],
    ['120', 100],
  ])('the crossfader value %j is mix %d', (value, mix) => {
    expect(readMix(value)).toBe(mix);
  });

  it.each([
    [0, 'Harmonic lock (Unison)'],
    [-3, "Harmonic lock (B in A's key)"],
    [4, "Harmonic lock (B in A's key)"],
    [undefined, 'Harmonic lock'],
  ])('semitone shift %s labels the first key button "%s"', (shift, label) => {
    expect(harmonicLockLabel(shift)).toBe(label);
  });

  it.each([
    // A's progression, B's, the shared cadence, chip shown
    ['I-V-vi-IV', '', '', true],
    ['', 'vi–IV–I–V', '', true],
    ['', '', 'Exact Match: I–V–vi–IV', true],
    ['A 12-BAR BLUES in E', '', '', true],
    ['', 'Blues shuffle', '', true],
    ['I - V - vi - IV', 'vi-IV-V-I', 'None', false],
  ])('progressions %j, %j and cadence %j: chip %s', (a, b, cadence, shown) => {
    const report = makeReport((r) => {
      r.track_a_meta.roman_progression = a;
      r.track_b_meta.roman_progression = b;
      r.harmonic.shared_roman_cadence = cadence;
    });
    expect(showsCadenceChip(report)).toBe(shown);
  });

  it.each([
    ['harmonic_lock', true],
    ['middle', true],
    ['original', false],
  ] as [KeyMode, boolean][])('a listening clip in %s mode has transposed %s', (mode, transposed) => {
    expect(listeningClipData(makeReport(), mode)).toEqual({
      trackAName: 'first.wav',
      trackBName: 'second.mp3',
      quaverlyScore: 62.5,
      verdictLabel: 'Strong similarity',
      harmonicPct: 81.2,
      melodyPct: 62,
      timbrePct: 43.9,
      patternPct: 64,
      trackATime: '0:35–0:50',
      trackBTime: '1:10–2:05',
      trackAStart: 35.9,
      trackBStart: 70,
      transposed,
    });
  });
});

describe('the listening panel', () => {
  it('is left out when the engine made no clips', () => {
    show(makeReport((r) => (r.has_overlap_audio = false)));
    expect(screen.queryByText('Listen side by side')).toBeNull();
    expect(q.playerLoad).not.toHaveBeenCalled();
  });

  it('shows its texts, one chip per passage, and the keys beside the crossfader', async () => {
    show(makeReport((r) => (r.harmonic.shared_roman_cadence = 'Exact Match: I-V-vi-IV')));
    expect(screen.getByRole('heading', { name: 'Listen side by side' })).toBeTruthy();
    expect(document.querySelector('.cadence-chip')!.textContent).toBe('Common public-domain progression');
    expect(chips().map((c) => [c.textContent, c.classList.contains('active')])).toEqual([
      ['1 · 92% · A 0:35–0:50 · B 1:10–2:05', true],
      ['2 · 64% · A 0:00–0:12 · B 0:00–0:20', false],
    ]);
    expect([...document.querySelectorAll('.btn-key-mode')].map((b) => b.textContent)).toEqual([
      "Harmonic lock (B in A's key)",
      'Meet in middle',
      'Original keys',
    ]);
    expect(screen.getByText('Track A (C Major)')).toBeTruthy();
    expect(screen.getByText('Track B (E Major)')).toBeTruthy();
    expect(slider().classList.contains('crossfader-slider')).toBe(true);
    expect([slider().min, slider().max, slider().step, slider().value]).toEqual(['0', '100', '1', '50']);
    expect(mixShown()).toBe('50 / 50 blend');
    // The first clips are loaded, then the waveform is drawn from the start.
    expect(q.playerLoad).toHaveBeenCalledWith('a', 'b_transposed');
    const canvas = document.getElementById('waveform-transient-canvas');
    await waitFor(() => expect(q.drawSuperimposedWaveform).toHaveBeenCalledWith(canvas, 0));
  });

  it.each([
    [4, 'Solo Track A'],
    [5, 'Solo Track A'],
    [46, '50 / 50 blend'],
    [55, '50 / 50 blend'],
    [96, 'Solo Track B'],
    [95, 'Solo Track B'],
    [20, null],
    [94, null],
  ])('mix %d lights %s', (mix, lit) => {
    show();
    fireEvent.input(slider(), { target: { value: String(mix) } });
    expect(q.playerSetMix).toHaveBeenLastCalledWith(mix);
    const litNow = [...document.querySelectorAll('.preset-btn')]
      .filter((b) => ['active-a', 'active-mix', 'active-b'].some((c) => b.classList.contains(c)))
      .map((b) => b.textContent);
    expect(litNow).toEqual(lit ? [lit] : []);
  });

  it('presets move the crossfader and the mix', () => {
    show();
    fireEvent.click(button('Solo Track B'));
    expect(q.playerSetMix).toHaveBeenLastCalledWith(100);
    expect(slider().value).toBe('100');
    expect(mixShown()).toBe('100% B / 0% A');
    expect(button('Solo Track B').classList.contains('active-b')).toBe(true);
  });

  it('plays with the current mix, pauses, and stays put when nothing could be loaded', () => {
    show();
    fireEvent.input(slider(), { target: { value: '30' } });
    vi.mocked(q.playerSetMix).mockClear();
    fireEvent.click(button('Play overlap'));
    expect(q.playerSetMix).toHaveBeenCalledWith(30);
    expect(vi.mocked(q.playerSetMix).mock.invocationCallOrder[0]).toBeLessThan(
      vi.mocked(q.playerPlay).mock.invocationCallOrder[0],
    );
    expect(button('Pause replay').classList.contains('is-playing')).toBe(true);
    fireEvent.click(button('Pause replay'));
    expect(q.playerPause).toHaveBeenCalledTimes(1);

    vi.mocked(q.playerPlay).mockReturnValue(false);
    fireEvent.click(button('Play overlap'));
    expect(button('Play overlap').classList.contains('is-playing')).toBe(false);
  });

  it('the null test flips track B and back', () => {
    show();
    const nullTest = button(/polarity null test/i);
    expect([nullTest.textContent, nullTest.title]).toEqual(['Ø Track B', 'Polarity-invert null test (Track B Ø)']);
    fireEvent.click(nullTest);
    fireEvent.click(nullTest);
    expect(vi.mocked(q.playerSetInverted).mock.calls).toEqual([[true], [false]]);
  });

  it('each key mode loads its clip pair', () => {
    show();
    fireEvent.click(button('Meet in middle'));
    fireEvent.click(button('Original keys'));
    fireEvent.click(button("Harmonic lock (B in A's key)"));
    expect(vi.mocked(q.playerLoad).mock.calls).toEqual([
      ['a', 'b_transposed'],
      ['a_mid', 'b_mid'],
      ['a', 'b'],
      ['a', 'b_transposed'],
    ]);
    expect(button("Harmonic lock (B in A's key)").classList.contains('active')).toBe(true);
  });

  it('a passage chip stops playback, asks for its clips and reloads the player once they are in', async () => {
    let finish!: () => void;
    vi.mocked(q.loadWindowClips).mockImplementation(() => new Promise((ok) => (finish = () => ok('1'))));
    show();
    fireEvent.click(button('Play overlap'));
    fireEvent.click(chips()[0]); // already selected: nothing happens
    expect(q.loadWindowClips).not.toHaveBeenCalled();

    fireEvent.click(chips()[1]);
    expect(q.playerStop).toHaveBeenCalledTimes(1);
    expect(q.loadWindowClips).toHaveBeenCalledWith(1);
    expect(button('Play overlap')).toBeTruthy();
    expect(chips().every((c) => c.disabled)).toBe(true);
    expect(q.playerLoad).toHaveBeenCalledTimes(1);

    finish();
    await waitFor(() => expect(chips()[1].classList.contains('active')).toBe(true));
    expect(chips().some((c) => c.disabled)).toBe(false);
    expect(vi.mocked(q.playerLoad).mock.calls).toEqual([
      ['a', 'b_transposed'],
      ['a', 'b_transposed'],
    ]);
  });

  it('lists the passages best first and asks the engine for the clips of a chip by its own index', async () => {
    show(makeReport((r) => (r.candidate_windows = [passage(0, 8, 0, 8, 0), passage(10, 20, 30, 40, 41), passage(50, 60, 70, 80, 23)])));
    expect(chips().map((c) => c.textContent)).toEqual([
      '1 · 41% · A 0:10–0:20 · B 0:30–0:40',
      '2 · 23% · A 0:50–1:00 · B 1:10–1:20',
      '3 · 0% · A 0:00–0:08 · B 0:00–0:08',
    ]);
    // The engine's first passage, whose clips arrived with the report, is the one lit.
    expect(chips()[2].classList.contains('active')).toBe(true);
    fireEvent.click(chips()[0]);
    expect(q.loadWindowClips).toHaveBeenCalledWith(1);
    await waitFor(() => expect(chips()[0].classList.contains('active')).toBe(true));
  });

  it('a failed passage change still selects the passage', async () => {
    vi.mocked(q.loadWindowClips).mockRejectedValue('That passage is not available.');
    show();
    fireEvent.click(chips()[1]);
    await waitFor(() => expect(chips()[1].classList.contains('active')).toBe(true));
    expect(q.playerLoad).toHaveBeenCalledTimes(2);
  });

  it('a reload that finds no clips puts the play button back', async () => {
    show();
    fireEvent.click(button('Play overlap'));
    vi.mocked(q.playerLoad).mockResolvedValue(false);
    fireEvent.click(button('Original keys'));
    await waitFor(() => expect(button('Play overlap')).toBeTruthy());
  });

  it('an older reload answering late does not overrule the newer one', async () => {
    const answers: ((loaded: boolean) => void)[] = [];
    show();
    fireEvent.click(button('Play overlap'));
    vi.mocked(q.playerLoad).mockImplementation(() => new Promise((ok) => answers.push(ok)));
    fireEvent.click(button('Meet in middle'));
    fireEvent.click(button('Original keys'));
    answers[1](true);
    answers[0](false);
    await Promise.resolve();
    await new Promise((ok) => setTimeout(ok, 0));
    expect(button('Pause replay')).toBeTruthy();
  });

  it('stops the sound when the panel goes away', () => {
    const { unmount } = show();
    unmount();
    expect(q.playerStop).toHaveBeenCalled();
  });

  it('offers the export only once sharing is there', async () => {
    show();
    const waiting = document.querySelector<HTMLButtonElement>('.btn-export-clip')!;
    expect(waiting.disabled).toBe(true);
    expect(waiting.title).toMatch(/comes with sharing/);
    cleanup();

    let done!: () => void;
    const exported = vi.fn(() => new Promise<void>((ok) => (done = ok)));
    q.export12sProofClip = exported;
    show();
    fireEvent.click(button('Meet in middle'));
    fireEvent.click(button('Export listening clip'));
    await waitFor(() => expect(exported).toHaveBeenCalledTimes(1));
    expect(exported).toHaveBeenCalledWith(
      'blob:a_mid',
      'blob:b_mid',
      listeningClipData(makeReport(), 'middle'),
      expect.any(Function),
    );
    expect(button('Recording clip...').disabled).toBe(true);
    // The recording reports its progress beside the button.
    const onProgress = (exported.mock.calls[0] as unknown as [string, string, unknown, (pct: number) => void])[3];
    onProgress(41.6);
    await waitFor(() => expect(document.querySelector('progress.export-progress')?.getAttribute('value')).toBe('42'));
    done();
    await waitFor(() => expect(button('Export listening clip').disabled).toBe(false));
    expect(document.querySelector('progress.export-progress')).toBeNull();
    expect(document.querySelector('.export-status')?.textContent).toBe('');
    // A recording that could not be made answers "" and the panel says so.
    exported.mockImplementationOnce(() => Promise.resolve('') as unknown as Promise<void>);
    fireEvent.click(button('Export listening clip'));
    await waitFor(() =>
      expect(document.querySelector('.export-status')?.textContent).toBe('The listening clip could not be recorded.'),
    );
  });
});
