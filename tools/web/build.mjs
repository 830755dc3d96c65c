// Builds the page folder: the engine worker (the module's glue and binary
// under their fixed names, and the worker script), the reference set beside
// them, and the page script named by the build's hash, which it hands to the
// workers as their cache-busting query.
//   usage: node tools/web/build.mjs [--out DIR] [--wasm DIR]
import { createHash } from 'node:crypto';
import { copyFile, mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const option = (name, fallback) => {
  const at = process.argv.indexOf(name);
  return at > 0 && process.argv[at + 1] ? path.resolve(process.argv[at + 1]) : fallback;
};
const out = option('--out', path.join(root, 'build/page'));
const wasm = option('--wasm', path.join(root, 'build/wasm/audio-worker'));

async function bundle(entry, format, name, dir) {
  await build({
    configFile: false,
    logLevel: 'warn',
    root,
    build: {
      outDir: dir,
      emptyOutDir: false,
      target: 'es2022',
      minify: true,
      lib: { entry: path.join(root, entry), formats: [format], name, fileName: () => `${name}.js` },
    },
  });
  return readFile(path.join(dir, `${name}.js`));
}

await rm(out, { recursive: true, force: true });
await mkdir(out, { recursive: true });
const scratch = await mkdtemp(path.join(tmpdir(), 'quaverly-page-'));
try {
  const files = new Map();
  files.set('audio-worker.js', await readFile(path.join(wasm, 'quaverly_engine.mjs')));
  files.set('audio-worker_bg.wasm', await readFile(path.join(wasm, 'quaverly_engine.wasm')));
  files.set('audio-worker_loader.js', await bundle('audio-worker/web/loader.ts', 'es', 'audio-worker_loader', scratch));
  files.set('cohort.bin', await readFile(path.join(root, 'assets/cohort.bin')));
  const script = await bundle('page/scripts/quaverly_features/index.ts', 'iife', 'quaverly_features', scratch);

  // One hash over everything the script starts, so a new worker or module
  // changes the script's name and query.
  const hash = createHash('sha256');
  for (const [name, bytes] of [...files.entries()].sort()) hash.update(name).update(bytes);
  hash.update(script);
  const digest = hash.digest('hex').slice(0, 16);
  const scripts = { quaverly_features: `quaverly_features-${digest}.js` };
  files.set(scripts.quaverly_features, script);
  files.set('scripts.json', Buffer.from(JSON.stringify(scripts, null, 2) + '\n'));
  for (const [name, bytes] of files) await writeFile(path.join(out, name), bytes);
  console.error(`page built in ${path.relative(root, out) || out} (${scripts.quaverly_features})`);
} finally {
  await rm(scratch, { recursive: true, force: true });
}
