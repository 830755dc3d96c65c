// The folder check's CSV service over the real engine module: loaded once
// and again after a failed load, texts of any length in UTF-8, and a row the
// engine cannot write as a rejection with its text.
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { describe, expect, it } from 'vitest';
import { moduleDir } from '../../../audio-worker/web/tests/fake_workers';
import type { EngineModuleExports } from '../../../audio-worker/web/engine_module';
import { createBatchCsv, CSV_NOT_WRITTEN } from '../quaverly_features/batch_csv';

async function realModule(): Promise<EngineModuleExports> {
  const { default: create } = await import(pathToFileURL(path.join(moduleDir, 'quaverly_engine.mjs')).href);
  return create({ wasmBinary: await readFile(path.join(moduleDir, 'quaverly_engine.wasm')) });
}

describe('batchCsv', () => {
  it('loads the module on first use, again after a failed load, and then only once', async () => {
    let loads = 0;
    const batchCsv = createBatchCsv(() => (++loads === 1 ? Promise.reject(new Error('offline')) : realModule()));
    expect(loads).toBe(0);
    await expect(batchCsv('ref.wav', [])).rejects.toBe(CSV_NOT_WRITTEN);
    const header = 'reference,"ref.wav"\nfile,quaverly_score,verdict,harmony,melody,sound,rhythm,shared_recording,closest_passage,error\n';
    expect(await batchCsv('ref.wav', [])).toBe(header);
    expect(await batchCsv('ref.wav', [])).toBe(header);
    expect(loads).toBe(2);
  });

  it('writes names and errors beyond ASCII whole, and rejects a report the engine cannot read', async () => {
    const batchCsv = createBatchCsv(realModule);
    const name = `Ünïcödé "${'♪'.repeat(300)}".flac`;
    const csv = await batchCsv('Référence.wav', [{ file: name, error: 'Track B couldn’t be read.' }]);
    expect(csv.split('\n')[0]).toBe('reference,"Référence.wav"');
    expect(csv.split('\n')[2]).toBe(`"Ünïcödé ""${'♪'.repeat(300)}"".flac",0.0,"",0.0,0.0,0.0,0.0,false,"","Track B couldn’t be read."`);
    await expect(batchCsv('ref.wav', [{ file: 'a.wav', report: '{"quaverly_score_pct":1}' }])).rejects.toBe(
      'The comparison report could not be read.',
    );
  });
});
