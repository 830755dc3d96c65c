// The whole-track timelines: passages numbered as the listening panel lists
// them, placed by their times, the shared recording marked, ticks in m:ss.
import { cleanup, fireEvent, render, screen } from '@solidjs/testing-library';
import { afterEach, describe, expect, it } from 'vitest';
import { spanOf, ticks, TrackTimelines } from '../components/track_timeline';
import type { SimilarityReport } from '../records';
import { passage } from './fixtures';

afterEach(cleanup);

const report = (edit: (r: SimilarityReport) => void = () => {}) => {
  const r = {
    track_a_meta: { filename: 'first.wav', duration_secs: 200 },
    track_b_meta: { filename: 'second.wav', duration_secs: 100 },
    candidate_windows: [passage(0, 10, 0, 10, 0), passage(50, 100, 25, 50, 41)],
    sample: { detected: true, window: passage(100, 150, 50, 75, 100) },
    has_overlap_audio: true,
  } as unknown as SimilarityReport;
  edit(r);
  return r;
};

describe('the track timelines', () => {
  it('places the passages best first and marks the shared recording', () => {
    const { container } = render(() => <TrackTimelines report={report()} />);
    const marks = screen.getAllByRole('button', { name: /^Play Passage/ });
    expect(marks.map((m) => m.getAttribute('aria-label'))).toEqual([
      'Play Passage 1: 0:50–1:40',
      'Play Passage 2: 0:00–0:10',
      'Play Passage 1: 0:25–0:50',
      'Play Passage 2: 0:00–0:10',
    ]);
    expect([marks[0].style.left, marks[0].style.width]).toEqual(['25%', '25%']);
    const shared = [...container.querySelectorAll<HTMLElement>('.timeline-shared')];
    expect(shared.map((s) => s.style.left)).toEqual(['50%', '50%']);
    expect([...container.querySelectorAll('.timeline-a + .timeline-axis .timeline-tick')].map((t) => t.textContent)).toEqual([
      '0:00',
      '1:00',
      '2:00',
      '3:00',
    ]);
  });

  it('a mark presses the chip of the same number in the listening panel', async () => {
    const chip = document.createElement('button');
    chip.className = 'candidate-window-chip';
    let pressed = 0;
    chip.onclick = () => {
      pressed++;
      chip.classList.add('active');
    };
    document.body.append(chip);
    render(() => <TrackTimelines report={report()} />);
    fireEvent.click(screen.getAllByRole('button', { name: /^Play Passage 1/ })[0]);
    expect(pressed).toBe(1);
    await new Promise((done) => setTimeout(done, 10));
    expect(document.activeElement).toBe(chip);
    chip.remove();
  });

  it('without clips the marks only show where the passages are', () => {
    render(() => <TrackTimelines report={report((r) => (r.has_overlap_audio = false))} />);
    expect(screen.queryAllByRole('button')).toEqual([]);
  });

  it.each([
    [10, 20, 100, { left: 10, width: 10 }],
    [90, 130, 100, { left: 90, width: 10 }],
    [120, 130, 100, null],
    [10, 20, 0, null],
    [Number.NaN, 20, 100, null],
  ])('spans %s to %s of %s seconds: %j', (start, end, length, span) => {
    expect(spanOf(start, end, length)).toEqual(span);
  });

  it('ticks about four times along any length', () => {
    expect(ticks(200)).toEqual([0, 60, 120, 180]);
    expect(ticks(8)).toEqual([0, 5]);
    expect(ticks(0)).toEqual([0]);
  });
});
