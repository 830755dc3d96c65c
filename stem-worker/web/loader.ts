// The stem worker's script: ONNX Runtime Web and the stem module (their
// files beside this one, with the same build query), the model list the
// build wrote in, then the worker; posts "ready".
import * as ort from 'onnxruntime-web/wasm';
import { besideScript, loadModule, startWorker } from '../../shared-ts/worker_start';
import { ortRuntime } from './model_runtime';
import { sha256Hex } from '../../shared-ts/digest';
import { emptyManifest, type ModelManifest } from './models';
import { type StemModuleExports, Stems } from './stem_module';
import { StemWorker } from './stem_worker';

declare const __QUAVERLY_STEM_MODELS__: ModelManifest | undefined;

const scope = startWorker();
// The runtime's own glue and binary sit beside this script.
ort.env.wasm.wasmPaths = {
  mjs: besideScript(scope, 'ort-wasm-simd-threaded.mjs'),
  wasm: besideScript(scope, 'ort-wasm-simd-threaded.wasm'),
};
const stems = new Stems(await loadModule<StemModuleExports>(scope, 'stem-worker.js', 'stem-worker_bg.wasm'));

const worker = new StemWorker(stems, {
  post: (message, transfer) => scope.postMessage(message, transfer ?? []),
  fetch: (url) => fetch(url),
  baseUrl: scope.location.href,
  manifest: typeof __QUAVERLY_STEM_MODELS__ === 'undefined' ? emptyManifest() : __QUAVERLY_STEM_MODELS__,
  runtime: ortRuntime(ort),
  sha256Hex,
});
scope.onmessage = (event) => worker.handle(event.data);
worker.announce();
