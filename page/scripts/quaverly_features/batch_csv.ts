// The folder check's CSV report, written by the engine's own rules through
// its WebAssembly module. The module is loaded on this thread the first time
// a report is written, so a page that never writes one never loads it here.

type Ptr = number;

export interface BatchCsvModule {
  UTF8ToString(ptr: Ptr): string;
  stringToUTF8(text: string, ptr: Ptr, size: number): void;
  lengthBytesUTF8(text: string): number;
  _quaverly_alloc(size: number): Ptr;
  _quaverly_free(ptr: Ptr): void;
  _quaverly_batch_csv_header(reference: Ptr): Ptr;
  _quaverly_batch_csv_line(file: Ptr, report: Ptr, error: Ptr): Ptr;
  _quaverly_text_error(text: Ptr): Ptr;
  _quaverly_text_json(text: Ptr): Ptr;
  _quaverly_text_free(text: Ptr): void;
}

// One checked file: the report JSON as the comparison call answered it, or
// the error the file ended with.
export interface BatchCsvRow {
  file: string;
  report?: string | null;
  error?: string | null;
}

export const CSV_NOT_WRITTEN = 'The CSV report could not be written. Reload the page and try again.';

type ModuleFactory = (options: { locateFile: (path: string) => string }) => Promise<BatchCsvModule>;

// The engine worker's own module files; `address` gives a name's address
// beside the page script, with the build query.
export function engineModuleLoader(address: (name: string) => string): () => Promise<BatchCsvModule> {
  return async () => {
    const { default: create } = (await import(/* @vite-ignore */ address('audio-worker.js'))) as {
      default: ModuleFactory;
    };
    return create({ locateFile: () => address('audio-worker_bg.wasm') });
  };
}

// Absent texts pass as null pointers.
function withStrings<T>(m: BatchCsvModule, texts: (string | null)[], fn: (...ptrs: Ptr[]) => T): T {
  const ptrs = texts.map((text) => {
    if (text === null) return 0;
    const size = m.lengthBytesUTF8(text) + 1;
    const ptr = m._quaverly_alloc(size);
    m.stringToUTF8(text, ptr, size);
    return ptr;
  });
  try {
    return fn(...ptrs);
  } finally {
    for (const ptr of ptrs) if (ptr !== 0) m._quaverly_free(ptr);
  }
}

// The whole report, or the engine's reason a row could not be written.
function csvText(m: BatchCsvModule, reference: string, rows: readonly BatchCsvRow[]): { text: string } | { error: string } {
  const parts = [withStrings(m, [reference], (name) => m.UTF8ToString(m._quaverly_batch_csv_header(name)))];
  for (const row of rows) {
    const error = row.error ?? null;
    const report = error === null ? (row.report ?? '') : null;
    const handle = withStrings(m, [row.file, report, error], (file, json, why) =>
      m._quaverly_batch_csv_line(file, json, why),
    );
    const failure = m.UTF8ToString(m._quaverly_text_error(handle));
    if (failure === '') parts.push(m.UTF8ToString(m._quaverly_text_json(handle)));
    m._quaverly_text_free(handle);
    if (failure !== '') return { error: failure };
  }
  return { text: parts.join('') };
}

// batchCsv(reference, rows) resolves with the whole report, or rejects with
// the text to show, as the other page services do.
export function createBatchCsv(
  load: () => Promise<BatchCsvModule>,
): (reference: string, rows: readonly BatchCsvRow[]) => Promise<string> {
  let loading: Promise<BatchCsvModule> | null = null;
  return async (reference, rows) => {
    loading ??= load();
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
