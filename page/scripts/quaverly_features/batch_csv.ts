// The folder check's CSV report, written by the engine's own rules through
// its WebAssembly module. The module is loaded on this thread the first time
// a report is written, so a page that never writes one never loads it here.
import { Engine, type EngineModuleExports } from '../../../audio-worker/web/engine_module';

// One checked file: the report JSON as the comparison call answered it, or
// the error the file ended with.
export interface BatchCsvRow {
  file: string;
  report?: string | null;
  error?: string | null;
}

export const CSV_NOT_WRITTEN = 'The CSV report could not be written. Reload the page and try again.';

type ModuleFactory = (options: { locateFile: (path: string) => string }) => Promise<EngineModuleExports>;

// The engine worker's own module files; `address` gives a name's address
// beside the page script, with the build query.
export function engineModuleLoader(address: (name: string) => string): () => Promise<EngineModuleExports> {
  return async () => {
    const { default: create } = (await import(/* @vite-ignore */ address('audio-worker.js'))) as {
      default: ModuleFactory;
    };
    return create({ locateFile: () => address('audio-worker_bg.wasm') });
  };
}

// The whole report, or the engine's reason a row could not be written.
function csvText(engine: Engine, reference: string, rows: readonly BatchCsvRow[]): { text: string } | { error: string } {
  const parts = [engine.batchCsvHeader(reference)];
  for (const row of rows) {
    const error = row.error ?? null;
    const line = engine.batchCsvLine(row.file, error === null ? (row.report ?? '') : null, error);
    if (!line.ok) return { error: line.error };
    parts.push(line.value);
  }
  return { text: parts.join('') };
}

// batchCsv(reference, rows) resolves with the whole report, or rejects with
// the text to show, as the other page services do.
export function createBatchCsv(
  load: () => Promise<EngineModuleExports>,
): (reference: string, rows: readonly BatchCsvRow[]) => Promise<string> {
  let loading: Promise<Engine> | null = null;
  return async (reference, rows) => {
    loading ??= load().then((m) => new Engine(m));
    let out: { text: string } | { error: string };
    try {
      out = csvText(await loading, reference, rows);
    } catch {
      // A failed download may work on the next try; a module that aborted
      // is not used again.
      loading = null;
      return Promise.reject(CSV_NOT_WRITTEN);
    }
    return 'text' in out ? out.text : Promise.reject(out.error);
  };
}
