// The page script that publishes the engine client (and, later, the other
// page services) as window.Quaverly.
import { createBatchCsv, engineModuleLoader } from './batch_csv';
import { buildQuery, buildTarget } from './build_info';
import { EngineClient, type WorkerLike } from './engine_client';
import { createCharts } from './charts';
import { createListen } from './listen';
import { createPlayer, pagePlayerHost } from './player';
import { createCaseLibrary, openIndexedCases, type SyncedCaseStore } from './case_library';
import {
  copyProofPermalink,
  decodeProofHash,
  encodeProofHash,
  hashArrayBuffer,
  proofUrl,
  type ShareStore,
} from './proof_link';
import { export12sProofClip, proofClipPlan, schedule12sProofMix } from './listening_video';
import { createShareOut } from './share_out';
import { applyTheme, getTheme, showTheme } from './theme';
import { wavEnvelope } from './wav_envelope';

// Put in by the page build: whether the separation models are served.
declare const __QUAVERLY_VOCAL_MODELS__: boolean | undefined;

const page = window as unknown as Record<string, unknown>;
const VOCAL_MODELS = typeof __QUAVERLY_VOCAL_MODELS__ === 'boolean' && __QUAVERLY_VOCAL_MODELS__;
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
  vocalModels: VOCAL_MODELS,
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

// The account page script publishes these stores once it has them; until
// then links with a short id open nothing and cases stay on this device.
const shareStore = () => (page.QuaverlyShare as ShareStore | undefined) ?? null;
const syncedCases = () => (page.QuaverlyCases as SyncedCaseStore | undefined) ?? null;
const cases = createCaseLibrary(openIndexedCases(typeof indexedDB === 'undefined' ? undefined : indexedDB), syncedCases);

page.Quaverly = {
  BUILD_Q,
  BUILD_TARGET,
  analyse: (requestJson: string, onProgress?: (json: string) => void) => client.analyse(requestJson, onProgress),
  demoPair: (preset?: string) => client.demoPair(preset),
  fingerprints: () => client.fingerprints(),
  loadWindowClips: (index: number) => client.loadWindowClips(index),
  overlapAudioUrl: (key: string) => client.overlapAudioUrl(key),
  canSeparateVocals: VOCAL_MODELS,
  lastVocals: () => client.lastVocals,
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
  encodeProofHash,
  decodeProofHash: (hash: string) => decodeProofHash(hash, shareStore),
  proofUrl: (hash: string) => proofUrl(window.location, hash),
  copyProofPermalink: (hash: string) =>
    copyProofPermalink(
      {
        location: window.location,
        // Not through location.hash: that would fire the page's own hash
        // routing and open the link as a shared result.
        replaceHash: (next) => history.replaceState(history.state, '', next),
        writeText: (text) => navigator.clipboard.writeText(text),
      },
      hash,
    ),
  hashArrayBuffer: (bytes: ArrayBuffer | ArrayBufferView) => hashArrayBuffer(bytes, globalThis.crypto?.subtle),
  ...createShareOut(() => client.clipEnvelopes),
  ...cases,
  proofClipPlan,
  schedule12sProofMix,
  export12sProofClip,
  batchCsv: createBatchCsv(engineModuleLoader((name) => besideScript(name) + BUILD_Q)),
};
