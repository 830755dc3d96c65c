// The stem worker's script: ONNX Runtime Web and the stem module (their
// files beside this one, with the same build query), the model list the
// build wrote in, then the worker; posts "ready".
import * as ort from 'onnxruntime-web/wasm';
import { ortRuntime } from './model_runtime';
import { emptyManifest, type ModelManifest, sha256Hex } from './models';
import { type StemModuleExports, Stems } from './stem_module';
import { StemWorker } from './stem_worker';

declare const __QUAVERLY_STEM_MODELS__: ModelManifest | undefined;

type ModuleFactory = (options: { locateFile: (path: string) => string }) => Promise<StemModuleExports>;

const scope = self as unknown as {
  location: Location;
  postMessage(message: unknown, transfer?: Transferable[]): void;
  onmessage: ((event: MessageEvent) => void) | null;
  addEventListener(type: 'unhandledrejection', listener: (event: PromiseRejectionEvent) => void): void;
};

// A fault inside a job is a crash of this worker, which the page handles.
scope.addEventListener('unhandledrejection', (event) => {
  setTimeout(() => {
    throw event.reason;
  });
});

const query = scope.location.search;
const besideThis = (name: string) => new URL(name + query, scope.location.href).href;
// The runtime's own glue and binary sit beside this script.
ort.env.wasm.wasmPaths = {
  mjs: besideThis('ort-wasm-simd-threaded.mjs'),
  wasm: besideThis('ort-wasm-simd-threaded.wasm'),
};
const { default: createModule } = (await import(/* @vite-ignore */ besideThis('stem-worker.js'))) as {
  default: ModuleFactory;
};
const stems = new Stems(await createModule({ locateFile: () => besideThis('stem-worker_bg.wasm') }));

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
