// The engine worker's side of the golden check: every message it posts for
// a few pairs (progress, report, the clips' digests), with no helpers and
// with two, written to QUAVERLY_GOLDEN_OUT for `diff -r` against another
// build. Inputs are golden.sh's (QUAVERLY_GOLDEN_INPUTS).
import { createHash } from 'node:crypto';
import { existsSync } from 'node:fs';
import { mkdir, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { expect, it } from 'vitest';
import { encodeBase64 } from '../../shared-ts/base64';
import { EngineWorker } from '../../audio-worker/web/engine_worker';
import { cohortBytes, FakeHost, loadEngine } from '../../audio-worker/web/tests/fake_workers';

const inputs = process.env.QUAVERLY_GOLDEN_INPUTS ?? '';
const out = process.env.QUAVERLY_GOLDEN_OUT ?? '';

const pairs: [string, string, string][] = [
  ['similar', 'demo/Demo_Track_A_C_Major.wav', 'demo/Demo_Track_B_E_Major_Transposed.wav'],
  ['different', 'demo/Demo_Distinct_A_Bells_148bpm.wav', 'demo/Demo_Distinct_B_SubBass_91bpm.wav'],
  ['real_cover', 'awakening.ogg', 'awakening_moved.mp3'],
  ['fail_a', 'notes.txt', 'demo/Demo_Track_A_C_Major.wav'],
];

const digest = (buffer: ArrayBuffer) => createHash('sha256').update(new Uint8Array(buffer)).digest('hex');

it('writes the worker outputs', async () => {
  expect(inputs && out).toBeTruthy();
  await mkdir(out, { recursive: true });
  const engine = await loadEngine();
  for (const [name, a, b] of pairs) {
    if (!existsSync(path.join(inputs, a)) || !existsSync(path.join(inputs, b))) continue;
    const source = async (file: string) => ({
      type: 'FileUpload',
      data: { name: path.basename(file), bytes_b64: encodeBase64(await readFile(path.join(inputs, file))) },
    });
    const request = { track_a: await source(a), track_b: await source(b), separate_vocals: false, vocals_a: null, vocals_b: null };
    for (const processors of [1, 3]) {
      const host = new FakeHost(engine);
      host.processors = processors;
      host.responses.set('http://quaverly.test/app/cohort.bin', async () => new Response(await cohortBytes()));
      const worker = new EngineWorker(engine, host);
      worker.handle(JSON.stringify({ type: 'compare', request }));
      await host.next('report', 'error');
      const lines = host.posted.map((m) =>
        typeof m === 'string'
          ? m
          : JSON.stringify(Object.fromEntries(Object.entries(m as Record<string, unknown>).map(([k, v]) => [k, v instanceof ArrayBuffer ? digest(v) : v]))),
      );
      await writeFile(path.join(out, `${name}.p${processors}.messages`), lines.join('\n') + '\n');
    }
  }
});
