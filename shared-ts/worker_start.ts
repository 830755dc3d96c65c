// The start of a worker script: its global scope, the crash it makes of a
// fault inside an asynchronous job, and the address of its sibling files.

export type WorkerScope = {
  location: Location;
  navigator: { hardwareConcurrency?: number };
  postMessage(message: unknown, transfer?: Transferable[]): void;
  onmessage: ((event: MessageEvent) => void) | null;
  addEventListener(type: 'unhandledrejection', listener: (event: PromiseRejectionEvent) => void): void;
};

export type ModuleFactory<T> = (options: { locateFile: (path: string) => string }) => Promise<T>;

// The worker's scope, with a fault inside an asynchronous job turned into a
// crash of the worker, as the page expects, not a silent rejection.
export function startWorker(): WorkerScope {
  const scope = self as unknown as WorkerScope;
  scope.addEventListener('unhandledrejection', (event) => {
    setTimeout(() => {
      throw event.reason;
    });
  });
  return scope;
}

// A file beside the worker's script, with the same build query.
export function besideScript(scope: WorkerScope, name: string): string {
  return new URL(name + scope.location.search, scope.location.href).href;
}

// The module `glue` (an Emscripten factory) beside the script, with its
// binary `wasm` beside it too.
export async function loadModule<T>(scope: WorkerScope, glue: string, wasm: string): Promise<T> {
  const { default: createModule } = (await import(/* @vite-ignore */ besideScript(scope, glue))) as {
    default: ModuleFactory<T>;
  };
  return createModule({ locateFile: () => besideScript(scope, wasm) });
}
