// Sharing a result: the summary, the share text, the check record, the
// social links, and a shared result checked against a new analysis.
import { cleanup, render, screen } from '@solidjs/testing-library';
import { createSignal } from 'solid-js';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { deferred } from './deferred';
import { passage } from './fixtures';
import { RecentCases, caseMeta, parseCases } from '../components/recent_cases';
import { ShareSheet } from '../components/share_sheet';
import { SharedResult } from '../components/shared_result';
import type { AudioMetadata, SimilarityReport } from '../records';
import { checkRecord, fileCheck, shareSummary, shareText, socialSites, spokenName, START_SETUP } from '../sharing';

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

const meta = (filename: string, key: string, sha: string): AudioMetadata =>
  ({ filename, duration_secs: 185.6, detected_key: key, detected_bpm: 120.25, sha256_hex: sha }) as AudioMetadata;

function makeReport(edit: (r: SimilarityReport) => void = () => {}): SimilarityReport {
  const r = {
    quaverly_score_pct: 71.6,
    quaverly_verdict_label: 'Strong Similarity',
    harmonic: { harmonic_match_pct: 81.2, transposition_description: 'Track B moved up 2 semitones' },
    timbre: { texture_match_pct: 43.9 },
    rhythm: { pattern_match_pct: 64 },
    melody: { melody_match_pct: 62 },
    sample: { detected: false, window: passage(1, 2, 3, 4) },
    track_a_meta: meta('Song One (30-second Apple Music preview)', 'C Major', '0123456789abcdef'.repeat(4)),
    track_b_meta: meta('  second take.flac ', 'E Major', 'fedcba9876543210'.repeat(4)),
    peak_overlap_window: passage(35.9, 50, 70, 125.2),
    has_overlap_audio: true,
  } as unknown as SimilarityReport;
  edit(r);
  return r;
}

describe('share summary and text', () => {
  it('builds the summary from the report, with hashes only when both are long enough', () => {
    const summary = shareSummary(makeReport(), START_SETUP);
    expect(summary).toEqual({
      trackAName: 'Song One (30-second Apple Music preview)',
      trackBName: '  second take.flac ',
      quaverlyScore: 71.6,
      verdictLabel: 'Strong Similarity',
      harmonicPct: 81.2,
      melodyPct: 62,
      timbrePct: 43.9,
      patternPct: 64,
      bpmA: 120.25,
      bpmB: 120.25,
      keyA: 'C Major',
      keyB: 'E Major',
      transposition: 'Track B moved up 2 semitones',
      trackATime: '0:35–0:50',
      trackBTime: '1:10–2:05',
      card: { size: 'wide', names: true, details: true },
      hashA: '0123456789ab',
      hashB: 'fedcba987654',
    });
    const short = shareSummary(makeReport((r) => (r.track_b_meta.sha256_hex = 'abc')), START_SETUP);
    expect('hashA' in short || 'hashB' in short).toBe(false);
    const hidden = shareSummary(makeReport(), { size: 'story', names: false, details: false });
    expect([hidden.trackAName, hidden.trackBName, hidden.card]).toEqual([
      'Track A',
      'Track B',
      { size: 'story', names: false, details: false },
    ]);
  });

  it('names a shared recording only when one was detected', () => {
    expect(shareSummary(makeReport(), START_SETUP).sharedRecording).toBeUndefined();
    const found = makeReport((r) => (r.sample.detected = true));
    expect(shareSummary(found, START_SETUP).sharedRecording).toBe('A 0:01–0:02 reused in B 0:03–0:04');
    expect(checkRecord(found, new Date(0)).shared_recording).toBe('A 0:01–0:02 reused in B 0:03–0:04');
  });

  it.each([
    ['Song One (30-second Apple Music preview)', 'Song One'],
    ['  take.flac ', 'take'],
    ['mix.WAV', 'mix'],
    ['demo.aiff', 'demo'],
    ['archive.backup', 'archive.backup'], // six letters: not an extension
    ['v1.2 final', 'v1.2 final'],
    ['track.m4a', 'track'],
  ])('says %j as %j', (name, spoken) => {
    expect(spokenName(name)).toBe(spoken);
  });

  it('writes the share text with and without names', () => {
    expect(shareText(makeReport(), true)).toBe('Song One vs second take: 72% on Quaverly (strong similarity)');
    expect(shareText(makeReport(), false)).toBe('Two songs compared: 72% on Quaverly (strong similarity)');
  });

  it('puts the encoded address and text into each site link', () => {
    const hosts = { x: 'https://x.test', facebook: 'https://f.test', linkedin: 'https://l.test', reddit: 'https://r.test', whatsapp: 'https://w.test', telegram: 'https://t.test', bluesky: 'https://b.test', threads: 'https://th.test' };
    const links = Object.fromEntries(socialSites(hosts).map((s) => [s.name, s.href('https://q.test/#v1=a_b', 'A & B: 5%')]));
    expect(links).toEqual({
      X: 'https://x.test/intent/post?text=A%20%26%20B%3A%205%25&url=https%3A%2F%2Fq.test%2F%23v1%3Da_b',
      Facebook: 'https://f.test/sharer/sharer.php?u=https%3A%2F%2Fq.test%2F%23v1%3Da_b',
      LinkedIn: 'https://l.test/sharing/share-offsite/?url=https%3A%2F%2Fq.test%2F%23v1%3Da_b',
      Reddit: 'https://r.test/submit?url=https%3A%2F%2Fq.test%2F%23v1%3Da_b&title=A%20%26%20B%3A%205%25',
      WhatsApp: 'https://w.test/?text=A%20%26%20B%3A%205%25%20https%3A%2F%2Fq.test%2F%23v1%3Da_b',
      Telegram: 'https://t.test/share/url?url=https%3A%2F%2Fq.test%2F%23v1%3Da_b&text=A%20%26%20B%3A%205%25',
      Bluesky: 'https://b.test/intent/compose?text=A%20%26%20B%3A%205%25%20https%3A%2F%2Fq.test%2F%23v1%3Da_b',
      Threads: 'https://th.test/intent/post?text=A%20%26%20B%3A%205%25%20https%3A%2F%2Fq.test%2F%23v1%3Da_b',
      Email: 'mailto:?subject=A%20%26%20B%3A%205%25&body=A%20%26%20B%3A%205%25%0A%0Ahttps%3A%2F%2Fq.test%2F%23v1%3Da_b',
    });
  });

  it('fills the check record from the report', () => {
    const record = checkRecord(makeReport(), new Date(Date.UTC(2026, 0, 2, 3, 4, 5)));
    expect(record).toEqual({
      track_a: { name: 'Song One (30-second Apple Music preview)', sha256: '0123456789abcdef'.repeat(4), duration_secs: 185.6, key: 'C Major', bpm: 120.25 },
      track_b: { name: '  second take.flac ', sha256: 'fedcba9876543210'.repeat(4), duration_secs: 185.6, key: 'E Major', bpm: 120.25 },
      scores: { quaverly_score: 71.6, harmony: 81.2, melody: 62, sound: 43.9, rhythm: 64, verdict: 'Strong Similarity' },
      most_alike_passage: 'A 0:35–0:50 B 1:10–2:05',
      shared_recording: null,
      engine: "Quaverly 1.0.0 (web engine, on the user's device)",
      analysed_at: '2026-01-02T03:04:05.000Z',
    });
  });
});

describe('a shared result checked against the files', () => {
  const A = '0123456789ab';
  const B = 'fedcba987654';
  it.each([
    [{ quaverlyScore: 72 }, 71.6, "This link has no file hashes, so the files can't be checked against it.", false],
    [{ hashA: A, quaverlyScore: 72 }, 71.6, "This link has no file hashes, so the files can't be checked against it.", false],
    [{ hashB: 'nope', quaverlyScore: 72 }, 71.6, "This link has no file hashes, so the files can't be checked against it.", false],
    [{ hashA: A, hashB: 'ffff', quaverlyScore: 72 }, 71.6, 'These are not the same files as the shared result (their SHA-256 hashes differ).', false],
    [{ hashA: '', hashB: B, quaverlyScore: 72 }, 71.6, 'These are not the same files as the shared result (their SHA-256 hashes differ).', false],
    [{ hashA: '0'.repeat(65), hashB: B, quaverlyScore: 72 }, 71.6, 'These are not the same files as the shared result (their SHA-256 hashes differ).', false],
    [{ hashA: A, hashB: B, quaverlyScore: 72 }, 71.6, 'Same files, same result: Quaverly score 72%, as the link says.', true],
    [{ hashA: A, hashB: B, quaverlyScore: 72 }, 71.4, 'Same files, but the score now comes out 71% (the link says 72%). The link may be from an earlier version of Quaverly.', false],
  ])('%j against a new score of %d', (payload, score, text, ok) => {
    expect(fileCheck(payload, makeReport((r) => (r.quaverly_score_pct = score)))).toEqual({ text, ok });
  });

  it('shows the link summary, and the check line once a report exists', () => {
    const payload = { trackAName: 'One', trackBName: 'Two', quaverlyScore: 49.6, verdictLabel: 'Moderate', keyA: 'C Major', keyB: 'D Minor', harmonicPct: 10, melodyPct: 20.5, timbrePct: 30, patternPct: 40, hashA: A, hashB: B };
    const { unmount } = render(() => <SharedResult payload={payload} report={null} />);
    const region = screen.getByRole('region', { name: 'Shared result' });
    expect(region.querySelector('.shared-score')?.textContent).toBe('50% Moderate');
    expect([...region.querySelectorAll('tr')].map((r) => r.textContent)).toEqual([
      'Track AOne',
      'Track BTwo',
      'KeysC Major vs D Minor',
      'Harmony / melody / sound / rhythm10% / 20% / 30% / 40%',
      'File SHA-256' + A + '…' + B + '…',
    ]);
    expect(screen.queryByRole('status')).toBeNull();
    unmount();
    render(() => <SharedResult payload={payload} report={makeReport()} />);
    expect(screen.getByRole('status').className).toBe('receipt-pill mismatch');
  });
});

describe('recent comparisons', () => {
  it('reads the list defensively and writes the meta line in en-AU', () => {
    expect(parseCases('nope')).toEqual([]);
    expect(parseCases('[{"id":1}]')).toEqual([]);
    const c = { id: 1, saved: Date.UTC(2026, 2, 4, 5, 6, 7), a: 'a', b: 'b', score: 49.6, verdict: 'Low' };
    expect(caseMeta(c)).toBe(`50% · Low · ${new Date(c.saved).toLocaleString('en-AU')}`);
  });

  it('is absent with no cases, and reopens a case as a report', async () => {
    const saved = Date.UTC(2026, 2, 4, 5, 6, 7);
    const report = makeReport((r) => Object.assign(r, { harmonic: { ...r.harmonic }, melody: {}, sample: {} }));
    let list = '[]';
    vi.stubGlobal('Quaverly', {
      listCases: async () => list,
      loadCase: async (id: number) => (id === 7 ? JSON.stringify(report) : ''),
    });
    const opened: SimilarityReport[] = [];
    const { unmount } = render(() => <RecentCases version={0} onOpen={(r) => opened.push(r)} onRemoved={() => {}} />);
    await Promise.resolve();
    expect(document.querySelector('.recent-cases')).toBeNull();
    unmount();
    list = JSON.stringify([{ id: 7, saved, a: 'x.wav', b: 'y.wav', score: 61, verdict: 'High' }]);
    render(() => <RecentCases version={1} onOpen={(r) => opened.push(r)} onRemoved={() => {}} />);
    const title = await screen.findByText('Recent comparisons (1)');
    expect(title.className).toBe('recent-cases-title');
    screen.getByText('x.wav vs y.wav').closest('button')!.click();
    await vi.waitFor(() => expect(opened).toHaveLength(1));
    expect(opened[0].quaverly_score_pct).toBe(71.6);
    expect(screen.getByRole('button', { name: 'Remove this comparison' })).toBeTruthy();
  });
});

describe('the share sheet', () => {
  function setUp() {
    const q = {
      debateCardDataUrl: vi.fn(async (s: { card: { size: string } }) => `data:image/png;base64,${s.card.size}`),
      encodeProofHash: (payload: unknown) => `#v1=${JSON.stringify(payload).length}`,
      proofUrl: (hash: string) => `https://q.test/${hash}`,
      copyProofPermalink: vi.fn(async () => true),
      saveCase: vi.fn(async () => true),
      canShareNative: () => false,
    };
    vi.stubGlobal('Quaverly', q);
    const writeText = vi.fn(async () => undefined);
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    const toasts: [string, number][] = [];
    const saved = vi.fn();
    render(() => <ShareSheet report={makeReport()} onToast={(t, ms) => toasts.push([t, ms])} onSaved={saved} />);
    return { q, writeText, toasts, saved };
  }
  const option = (name: string) => screen.getByText(name).closest('button')!;
  const open = () => screen.getByRole('button', { name: 'Share or save' }).click();

  it('lets only the newest refresh set the address', async () => {
    const answers = [deferred<string>(), deferred<string>()];
    let call = 0;
    vi.stubGlobal('QuaverlyShare', { save: () => answers[call++].promise, link: (id: string) => `https://q.test/#s=${id}` });
    setUp();
    open();
    await vi.waitFor(() => expect(call).toBe(1));
    screen.getByRole('radio', { name: 'Square' }).click();
    await vi.waitFor(() => expect(call).toBe(2));
    expect(screen.getByRole('radio', { name: 'Square' }).getAttribute('aria-checked')).toBe('true');
    answers[1].resolve('Newer00002');
    await vi.waitFor(() => expect(screen.getByRole('link', { name: 'Facebook' }).getAttribute('href')).toContain('Newer00002'));
    answers[0].resolve('Older00001');
    await new Promise((r) => setTimeout(r, 20));
    expect(screen.getByRole('link', { name: 'Facebook' }).getAttribute('href')).toContain('Newer00002');
    await vi.waitFor(() => expect(screen.getByRole('img').getAttribute('src')).toBe('data:image/png;base64,square'));
  });

  it('falls back to the proof link, and copies a proof link before any refresh has answered', async () => {
    const never = deferred<string>();
    vi.stubGlobal('QuaverlyShare', { save: () => never.promise, link: () => 'unused' });
    const { q, toasts, writeText } = setUp();
    open();
    option('Copy link').click();
    await vi.waitFor(() => expect(toasts).toEqual([['Proof permalink copied', 2500]]));
    expect(q.copyProofPermalink).toHaveBeenCalledWith(expect.stringMatching(/^#v1=/));
    expect(writeText).not.toHaveBeenCalled();
    // Closed by the option.
    expect(document.querySelector('.share-sheet-body')).toBeNull();

    never.reject(new Error('offline'));
    open();
    await vi.waitFor(() => expect(screen.getByRole('link', { name: 'X' }).getAttribute('href')).toContain(encodeURIComponent('https://q.test/#v1=')));
    option('Copy link').click();
    await vi.waitFor(() => expect(toasts.at(-1)).toEqual(['Link copied', 2500]));
    expect(writeText).toHaveBeenCalledWith(expect.stringMatching(/^https:\/\/q\.test\/#v1=/));
  });

  it('answers the signed record with the failure text while there is no account, and saves a case', async () => {
    const { q, toasts, saved } = setUp();
    open();
    option('Download signed check record').click();
    await vi.waitFor(() =>
      expect(toasts).toEqual([["The record couldn't be signed. Sign in on the Catalogue check tab and try again.", 4000]]),
    );
    open();
    screen.getByLabelText('Song names').click();
    await vi.waitFor(() =>
      expect(q.debateCardDataUrl).toHaveBeenLastCalledWith(expect.objectContaining({ trackAName: 'Track A', trackBName: 'Track B' }), true),
    );
    option('Save to case library').click();
    await vi.waitFor(() => expect(saved).toHaveBeenCalledTimes(1));
    expect(JSON.parse((q.saveCase.mock.calls[0] as unknown as [string])[0]).quaverly_score_pct).toBe(71.6);
    expect(toasts.at(-1)).toEqual(['Saved to your case library', 2500]);
  });

  it('starts again from its start values when another report is shown', async () => {
    const { toasts } = setUp();
    cleanup();
    const [report, setReport] = createSignal(makeReport());
    render(() => <ShareSheet report={report()} onToast={(t, ms) => toasts.push([t, ms])} onSaved={() => {}} />);
    open();
    screen.getByRole('radio', { name: 'Story' }).click();
    screen.getByLabelText('Detail scores').click();
    expect(screen.getByRole('radio', { name: 'Story' }).getAttribute('aria-checked')).toBe('true');
    setReport(makeReport((r) => (r.quaverly_score_pct = 12)));
    expect(document.querySelector('.share-sheet-body')).toBeNull();
    open();
    expect(screen.getByRole('radio', { name: 'Wide' }).getAttribute('aria-checked')).toBe('true');
    expect((screen.getByLabelText('Detail scores') as HTMLInputElement).checked).toBe(true);
  });
});
