// The folder check's CSV entry points: the report the module writes from the
// page's report JSON is byte for byte the native `quaverly batch` report for
// the same comparisons (the native `compare --json` reports, read back and
// written again as the page does), and reports of the wrong shape come back
// as a failure instead of stopping the module.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { Engine, repoRoot } from './engine.mjs';

const nativeCli = process.env.QUAVERLY_NATIVE_CLI ?? path.join(repoRoot, 'build/release/quaverly');

let m;
let dir;

function withStrings(texts, fn) {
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
    ptrs.forEach((p) => p !== 0 && m._quaverly_free(p));
  }
}

const csvHeader = (reference) => withStrings([reference], (r) => m.UTF8ToString(m._quaverly_batch_csv_header(r)));

// { ok: true, line } or { ok: false, error }.
function csvLine(file, report, error = null) {
  const handle = withStrings([file, report, error], (f, r, e) => m._quaverly_batch_csv_line(f, r, e));
  try {
    const failure = m.UTF8ToString(m._quaverly_text_error(handle));
    return failure === '' ? { ok: true, line: m.UTF8ToString(m._quaverly_text_json(handle)) } : { ok: false, error: failure };
  } finally {
    m._quaverly_text_free(handle);
  }
}

before(async () => {
  m = (await Engine.load()).m;
  dir = mkdtempSync(path.join(os.tmpdir(), 'quaverly-wasm-batch-'));
});

after(() => {
  if (dir) rmSync(dir, { recursive: true, force: true });
});

describe('batch CSV', () => {
  test('equals the native report for the same comparisons', (t) => {
    if (!existsSync(nativeCli)) {
      t.skip(`no native command line at ${nativeCli}`);
      return;
    }
    const run = (args) => spawnSync(nativeCli, args, { encoding: 'utf8' });
    for (const preset of ['similar', 'different']) assert.equal(run(['demo', preset, dir]).status, 0);
    // Names that need quoting and UTF-8, a file that is not audio, a file
    // with no shared passage and one with a close match.
    const reference = path.join(dir, 'Référence "A".wav');
    copyFileSync(path.join(dir, 'Demo_Track_A_C_Major.wav'), reference);
    copyFileSync(path.join(dir, 'Demo_Track_B_E_Major_Transposed.wav'), path.join(dir, 'Cover — "live".wav'));
    writeFileSync(path.join(dir, 'notes.wav'), 'these are words, not music\n');
    const files = ['Cover — "live".wav', 'Demo_Distinct_B_SubBass_91bpm.wav', 'notes.wav'].map((n) => path.join(dir, n));

    const out = path.join(dir, 'native.csv');
    const batch = run(['batch', reference, ...files, '--csv', out, '--threads', '2']);
    assert.equal(batch.status, 0, batch.stderr);

    let csv = csvHeader(path.basename(reference));
    for (const file of files) {
      const compared = run(['compare', reference, file, '--json']);
      const row =
        compared.status === 0
          ? csvLine(path.basename(file), JSON.stringify(JSON.parse(compared.stdout)))
          : csvLine(path.basename(file), null, compared.stderr.trim());
      assert.ok(row.ok, row.error);
      csv += row.line;
    }
    assert.equal(csv, readFileSync(out, 'utf8'));
  });

  const report = (change) => {
    const r = {
      quaverly_score_pct: 12.25,
      quaverly_verdict_label: 'Unrelated',
      harmonic: { harmonic_match_pct: 1 },
      timbre: { texture_match_pct: 2 },
      rhythm: { pattern_match_pct: 3 },
      melody: { melody_match_pct: 4 },
      sample: { detected: true },
      candidate_windows: [{ track_a_start_sec: 61.9, track_a_end_sec: 75, track_b_start_sec: 0, track_b_end_sec: 9.99 }],
    };
    change(r);
    return JSON.stringify(r);
  };

  const unreadable = [
    ['text that is not JSON', '{"quaverly_score_pct":'],
    ['JSON that is not an object', '[1,2,3]'],
    ['an empty text', ''],
    ['no verdict', report((r) => delete r.quaverly_verdict_label)],
    ['a score given as text', report((r) => (r.quaverly_score_pct = '12'))],
    ['a group that is not an object', report((r) => (r.melody = [4]))],
    ['a sub-score missing', report((r) => delete r.timbre.texture_match_pct)],
    ['a shared-recording flag that is not a boolean', report((r) => (r.sample.detected = 1))],
    ['candidate windows that are not a list', report((r) => (r.candidate_windows = {}))],
    ['a first window that is not an object', report((r) => (r.candidate_windows = [7]))],
    ['a first window without its end', report((r) => delete r.candidate_windows[0].track_b_end_sec)],
  ];
  for (const [what, json] of unreadable) {
    test(`a report with ${what} is a failure`, () => {
      assert.deepEqual(csvLine('x.wav', json), { ok: false, error: 'The comparison report could not be read.' });
    });
  }

  test('a cell a spreadsheet would run as a formula is written as text, by the engine\'s one rule', () => {
    assert.equal(csvHeader('=cmd|calc!A1.wav').split('\n')[0], 'reference,"\'=cmd|calc!A1.wav"');
    assert.deepEqual(csvLine('@x.wav', null, '-1'), {
      ok: true,
      line: '"\'@x.wav",0.0,"",0.0,0.0,0.0,0.0,false,"","\'-1"\n',
    });
    assert.equal(csvLine('+x.wav', report(() => {})).line.split(',')[0], '"\'+x.wav"');
  });

  test('a report read after those failures still gives its line; a number written as null is not finite', () => {
    assert.deepEqual(csvLine('x.wav', report(() => {})), {
      ok: true,
      line: '"x.wav",12.3,"Unrelated",1.0,4.0,2.0,3.0,true,"A 1:01-1:15 / B 0:00-0:09",""\n',
    });
    const line = csvLine('x.wav', report((r) => (r.melody.melody_match_pct = null)));
    assert.ok(line.ok);
    assert.equal(line.line.split(',')[4], 'nan');
  });
});
