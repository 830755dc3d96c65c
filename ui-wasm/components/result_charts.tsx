// The measurements card's charts: the pitch-class wheel, the alignment heat
// map and the tone-colour contours, drawn by the page script from the
// report. A new report redraws them; the page script itself redraws on a
// theme change, a new width and for printing.
import { createEffect, createSignal, For } from 'solid-js';
import { keyFromAToB, minSec, passageOrder } from '../format';
import type { SimilarityReport, VisualData } from '../records';
import type { QuaverlyGlobal } from '../service';

const NOTE_NAMES = ['C', 'C#', 'D', 'D#', 'E', 'F', 'F#', 'G', 'G#', 'A', 'A#', 'B'];

const charts = () => window.Quaverly as Partial<QuaverlyGlobal> | undefined;

// The three most used pitch classes, strongest first, moved by `shift`.
function strongest(mean: unknown, shift = 0): string | null {
  if (!Array.isArray(mean) || mean.length !== 12) return null;
  const order = mean
    .map((v, i) => ({ v: Number.isFinite(v) ? (v as number) : 0, i }))
    .sort((x, y) => y.v - x.v || x.i - y.i);
  if (order[0].v <= 0) return null;
  return order
    .slice(0, 3)
    .map(({ i }) => NOTE_NAMES[(((i + shift) % 12) + 12) % 12])
    .join(', ');
}

export function wheelDescription(visual: VisualData, transposed: boolean, shift: number): string {
  const a = strongest(visual.chroma_mean_a);
  const b = strongest(visual.chroma_mean_b, transposed ? shift : 0);
  if (!a || !b) return 'Pitch-class wheel: no note measurements for these tracks';
  const moved = transposed ? " moved into A's key" : '';
  return `Pitch-class wheel. Most used notes in track A: ${a}; in track B${moved}: ${b}`;
}

export function mapDescription(report: SimilarityReport): string {
  const v = report.visual;
  const n = report.candidate_windows.length;
  const boxes = n === 0 ? '' : `, with ${n} matching ${n === 1 ? 'passage' : 'passages'} boxed and numbered`;
  const a = minSec(v.map_secs_a);
  const b = minSec(v.map_secs_b);
  return `Alignment map of track A across (${a}) against track B down (${b})${boxes}`;
}

const swatch = (colour: string) => ({
  display: 'inline-block',
  width: '10px',
  height: '10px',
  'border-radius': '2px',
  background: colour,
});

// The two tracks' colour keys, for every legend of the result.
export function TrackKeys() {
  return (
    <>
      <span>
        <span style={swatch('var(--track-a)')} /> Track A
      </span>
      <span>
        <span style={swatch('var(--track-b)')} /> Track B
      </span>
    </>
  );
}

function Legend() {
  return (
    <p class="muted" style={{ display: 'flex', gap: '16px', margin: '4px 0 0', 'font-size': '0.85rem' }}>
      <TrackKeys />
    </p>
  );
}

const figureStyle = { margin: '0', 'min-width': '0' } as const;
const captionStyle = { 'font-weight': '600', 'margin-bottom': '6px' } as const;

export function ResultCharts(props: { report: SimilarityReport }) {
  const [transposed, setTransposed] = createSignal(true);
  let wheel: HTMLCanvasElement | undefined;
  let map: HTMLCanvasElement | undefined;
  let contour: HTMLCanvasElement | undefined;

  createEffect(() => {
    const r = props.report;
    const v = r.visual;
    if (wheel) charts()?.drawChromaRadar?.(wheel, v.chroma_mean_a, v.chroma_mean_b, transposed(), r.semitone_shift);
  });
  createEffect(() => {
    const r = props.report;
    // Numbered as the listening panel lists them, best first; without onPick
    // a box clicks the chip of the same number.
    const windows = passageOrder(r.candidate_windows).map((i) => r.candidate_windows[i]);
    if (map) charts()?.drawDtwHeatmap?.(map, r.visual, windows);
  });
  createEffect(() => {
    const v = props.report.visual;
    if (contour) charts()?.drawMfccContour?.(contour, v.mfcc_mean_a, v.mfcc_mean_b);
  });

  const views: { value: boolean; label: string }[] = [
    { value: false, label: 'Original keys' },
    { value: true, label: "B in A's key" },
  ];

  return (
    <div
      class="result-charts"
      style={{
        display: 'grid',
        'grid-template-columns': 'repeat(auto-fit, minmax(min(100%, 240px), 1fr))',
        gap: '20px',
        margin: '16px 0 20px',
      }}
    >
      <figure class="chart chart-wheel" style={figureStyle}>
        <figcaption style={captionStyle}>
          {`Notes used (${keyFromAToB(props.report.semitone_shift)})`}
        </figcaption>
        <div>
          <canvas
            ref={wheel}
            class="chart-canvas chroma-radar"
            role="img"
            aria-label={wheelDescription(props.report.visual, transposed(), props.report.semitone_shift)}
            style={{ display: 'block' }}
          />
        </div>
        <div role="group" aria-label="Track B on the wheel" style={{ display: 'flex', gap: '6px', margin: '6px 0 0' }}>
          <For each={views}>
            {(view) => (
              <button
                type="button"
                class="btn"
                classList={{ 'btn-primary': transposed() === view.value }}
                aria-pressed={transposed() === view.value}
                onClick={() => setTransposed(view.value)}
              >
                {view.label}
              </button>
            )}
          </For>
        </div>
      </figure>

      <figure class="chart chart-map" style={figureStyle}>
        <figcaption style={captionStyle}>Where the tracks line up</figcaption>
        <div>
          <canvas
            ref={map}
            class="chart-canvas dtw-heatmap"
            role="img"
            aria-label={mapDescription(props.report)}
            style={{ display: 'block' }}
          />
        </div>
        <p class="muted" style={{ margin: '4px 0 0', 'font-size': '0.85rem' }}>
          Brighter = more alike; numbered boxes are the matching passages
        </p>
      </figure>

      <figure class="chart chart-contour" style={figureStyle}>
        <figcaption style={captionStyle}>Tone colour contours</figcaption>
        <div>
          <canvas
            ref={contour}
            class="chart-canvas mfcc-contour"
            role="img"
            aria-label="Tone colour of both tracks: the mean of each of the coefficients 1 to 12, one line per track"
            style={{ display: 'block' }}
          />
        </div>
        <Legend />
      </figure>
    </div>
  );
}

// The small contour in the measurements table: one track's line alone.
export function ToneColourChart(props: { report: SimilarityReport; side: 'A' | 'B' }) {
  let canvas: HTMLCanvasElement | undefined;
  createEffect(() => {
    const v = props.report.visual;
    const a = props.side === 'A' ? v.mfcc_mean_a : null;
    const b = props.side === 'B' ? v.mfcc_mean_b : null;
    if (canvas) charts()?.drawMfccContour?.(canvas, a, b);
  });
  return (
    <div style={{ width: '160px', 'max-width': '100%' }}>
      <canvas
        ref={canvas}
        class="chart-canvas tone-colour-chart"
        role="img"
        aria-label={`Tone colour of track ${props.side}: the mean of each of the coefficients 1 to 12 as a line`}
        style={{ display: 'block' }}
      />
    </div>
  );
}
