// The engine worker's script, also run by each of its helpers: loads the
// engine module (its glue and .wasm beside this file, with the same build
// query), answers messages and posts "ready".
import { Engine, type EngineModuleExports } from './engine_module';
import { EngineWorker } from './engine_worker';
import type { HelperPort } from './pool';

type ModuleFactory = (options: { locateFile: (path: string) => string }) => Promise<EngineModuleExports>;

const scope = self as unknown as {
  location: Location;
  navigator: { hardwareConcurrency?: number };
  postMessage(message: unknown, transfer?: Transferable[]): void;
  onmessage: ((event: MessageEvent) => void) | null;
  addEventListener(type: 'unhandledrejection', listener: (event: PromiseRejectionEvent) => void): void;
};

// An engine fault inside an asynchronous job is a crash of this worker, as
// the page expects, not a silent rejection.
scope.addEventListener('unhandledrejection', (event) => {
  setTimeout(() => {
    throw event.reason;
  });
});

const query = scope.location.search;
const besideThis = (name: string) => new URL(name + query, scope.location.href).href;
const { default: createModule } = (await import(/* @vite-ignore */ besideThis('audio-worker.js'))) as {
  default: ModuleFactory;
};
const engine = new Engine(await createModule({ locateFile: () => besideThis('audio-worker_bg.wasm') }));

const worker = new EngineWorker(engine, {
  post: (message, transfer) => scope.postMessage(message, transfer ?? []),
  fetch: (url) => fetch(url),
  baseUrl: scope.location.href,
  logicalProcessors: () => scope.navigator.hardwareConcurrency,
  createHelper: () => new Worker(besideThis('audio-worker_loader.js'), { type: 'module' }) as unknown as HelperPort,
  warn: (text) => console.warn(text),
  now: () => performance.now(),
});
scope.onmessage = (event) => worker.handle(event.data);
// Where the last comparison's time went, for the timing script.
Object.defineProperty(scope, '__QUAVERLY_TIMINGS__', { get: () => worker.lastTimings });
worker.announce();
