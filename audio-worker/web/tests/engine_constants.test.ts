// The few engine constants that scripts restate, checked against the
// engine's own: the clips' names in the order the engine makes them (the
// worker labels the buffers by position), and the sub-scores' weights the
// page shows beside each card.
import { beforeAll, expect, it } from 'vitest';
import { subScoreWeights } from '../../../ui-wasm/format';
import { CLIP_KEYS } from '../engine_module';
import { loadEngine } from './fake_workers';

interface TestExports {
  _malloc(size: number): number;
  _free(ptr: number): void;
  HEAPF32: Float32Array;
  HEAPU8: Uint8Array;
  UTF8ToString(ptr: number): string;
  _quaverly_score_weights(a: number, b: number, out: number): void;
  _quaverly_clip_name(i: number): number;
}

let m: TestExports;

beforeAll(async () => {
  m = (await loadEngine('quaverly_engine_test')).m as unknown as TestExports;
});

it('names the clips in the engine order', () => {
  const names = CLIP_KEYS.map((_, i) => m.UTF8ToString(m._quaverly_clip_name(i)));
  expect(names).toEqual([...CLIP_KEYS]);
  expect(m.UTF8ToString(m._quaverly_clip_name(CLIP_KEYS.length))).toBe('');
});

// Voiced shares around the melody's thresholds, and unmeasured ones.
const shares: [number, number][] = [
  [50, 8],
  [10, 90],
  [11, 40],
  [20, 20],
  [29.5, 31],
  [30, 30],
  [95, 80],
  [NaN, 25],
  [40, NaN],
  [NaN, NaN],
];

it.each(shares)('weighs the sub-scores as the engine does for voiced shares %s and %s', (a, b) => {
  const out = m._malloc(16);
  try {
    m._quaverly_score_weights(a, b, out);
    const engine = new Float32Array(m.HEAPU8.buffer, out, 4);
    // The report writes an unmeasured share as null.
    const page = subScoreWeights({ voiced_pct_a: Number.isNaN(a) ? (null as unknown as number) : a, voiced_pct_b: Number.isNaN(b) ? (null as unknown as number) : b });
    const shown = [page.harmony, page.melody, page.sound, page.rhythm];
    shown.forEach((w, i) => expect(w, `weight ${i}`).toBeCloseTo(engine[i], 6));
  } finally {
    m._free(out);
  }
});
