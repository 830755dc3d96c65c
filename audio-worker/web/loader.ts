// The engine worker's script, also run by each of its helpers: loads the
// engine module (its glue and .wasm beside this file, with the same build
// query), answers messages and posts "ready".
import { besideScript, loadModule, startWorker } from '../../shared-ts/worker_start';
import { Engine, type EngineModuleExports } from './engine_module';
import { EngineWorker } from './engine_worker';
import type { HelperPort } from './pool';

const scope = startWorker();
const engine = new Engine(await loadModule<EngineModuleExports>(scope, 'audio-worker.js', 'audio-worker_bg.wasm'));

const worker = new EngineWorker(engine, {
  post: (message, transfer) => scope.postMessage(message, transfer ?? []),
  fetch: (url) => fetch(url),
  baseUrl: scope.location.href,
  logicalProcessors: () => scope.navigator.hardwareConcurrency,
  createHelper: () => new Worker(besideScript(scope, 'audio-worker_loader.js'), { type: 'module' }) as unknown as HelperPort,
  warn: (text) => console.warn(text),
  now: () => performance.now(),
});
scope.onmessage = (event) => worker.handle(event.data);
// Where the last comparison's time went, for the timing script.
Object.defineProperty(scope, '__QUAVERLY_TIMINGS__', { get: () => worker.lastTimings });
worker.announce();
