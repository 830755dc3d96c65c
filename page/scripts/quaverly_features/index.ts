// The page script that publishes the engine client (and, later, the other
// page services) as window.Quaverly.
import { createBatchCsv, engineModuleLoader } from './batch_csv';
import { buildQuery, buildTarget } from './build_info';
import { EngineClient, type WorkerLike } from './engine_client';
import { createCharts } from './charts';
import { createListen } from './listen';
import { createPlayer, pagePlayerHost } from './player';
import { applyTheme, getTheme, showTheme } from './theme';
import { wavEnvelope } from './wav_envelope';

const page = window as unknown as Record<string, unknown>;
const scriptAddress = (document.currentScript as HTMLScriptElement | null)?.src ?? '';
const BUILD_Q = buildQuery(scriptAddress);
const BUILD_TARGET = buildTarget(page);

// Worker addresses are relative to this script, wherever the page lives.
const besideScript = (name: string) => (scriptAddress ? new URL(name, scriptAddress).href : name);

const client = new EngineClient({
  createWorker: (address) => new Worker(besideScript(address), { type: 'module' }) as unknown as WorkerLike,
  buildQuery: BUILD_Q,
  warn: (text) => console.warn(text),
  createObjectURL: (blob) => URL.createObjectURL(blob),
  revokeObjectURL: (address) => URL.revokeObjectURL(address),
});

// The stored theme is on the root before the interface paints.
showTheme(getTheme());

const charts = createCharts(() => client.clipEnvelopes);
const player = createPlayer(
  pagePlayerHost(
    (key) => client.overlapAudioUrl(key),
    (playhead) => {
      const canvas = document.getElementById('waveform-transient-canvas');
      if (canvas instanceof HTMLCanvasElement) charts.drawSuperimposedWaveform(canvas, playhead);
    },
  ),
);

page.Quaverly = {
  BUILD_Q,
  BUILD_TARGET,
  analyse: (requestJson: string, onProgress?: (json: string) => void) => client.analyse(requestJson, onProgress),
  demoPair: (preset?: string) => client.demoPair(preset),
  fingerprints: () => client.fingerprints(),
  loadWindowClips: (index: number) => client.loadWindowClips(index),
  overlapAudioUrl: (key: string) => client.overlapAudioUrl(key),
  get clipEnvelopes() {
    return client.clipEnvelopes;
  },
  wavEnvelope,
  listen: createListen(),
  applyTheme: (theme: string) => applyTheme(theme),
  getTheme: () => getTheme(),
  drawSuperimposedWaveform: charts.drawSuperimposedWaveform,
  drawChromaRadar: charts.drawChromaRadar,
  drawDtwHeatmap: charts.drawDtwHeatmap,
  drawMfccContour: charts.drawMfccContour,
  snapSpinner: charts.snapSpinner,
  ...player,
  batchCsv: createBatchCsv(engineModuleLoader((name) => besideScript(name) + BUILD_Q)),
};
