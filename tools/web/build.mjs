// Builds the page folder: the engine worker (the module's glue and binary
// under their fixed names, and the worker script), the reference set beside
// them, the stem worker (its module, script and ONNX Runtime Web's files)
// with the separation models found in the models folder, the page script
// and the user interface named by hashes (the page script's covers
// everything it starts and is handed to the workers as their cache-busting
// query), the document with those names filled in, the
// style sheet, manifest, icons and fonts.
//   usage: node tools/web/build.mjs [--out DIR] [--wasm DIR] [--stem-wasm DIR] [--models DIR]
import { createHash } from 'node:crypto';
import { existsSync } from 'node:fs';
import { cp, mkdir, mkdtemp, readFile, readdir, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { build, defaultClientConditions } from 'vite';
import solid from 'vite-plugin-solid';
import { accuracyPlugin } from './accuracy.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const option = (name, fallback) => {
  const at = process.argv.indexOf(name);
  return at > 0 && process.argv[at + 1] ? path.resolve(process.argv[at + 1]) : fallback;
};
const out = option('--out', path.join(root, 'build/page'));
const wasm = option('--wasm', path.join(root, 'build/wasm/audio-worker'));
const stemWasm = option('--stem-wasm', path.join(root, 'build/wasm/stem-worker'));
const modelsDir = option('--models', path.join(root, 'assets/models'));

// The fonts the style sheet names, from the @fontsource packages.
const FONTS = [
  ['figtree', 'figtree-latin-400-normal.woff2'],
  ['figtree', 'figtree-latin-600-normal.woff2'],
  ['figtree', 'figtree-latin-700-normal.woff2'],
  ['cascadia-mono', 'cascadia-mono-latin-400-normal.woff2'],
];
// Component style sheets appended to the page's own, in this order.
const STYLE_SHEETS = ['page/style.css', 'page/results.css', 'page/track_input.css', 'page/sharing.css'];

async function bundle(entry, format, name, dir, plugins = [], extra = {}) {
  await build({
    configFile: false,
    logLevel: 'warn',
    root,
    plugins,
    ...extra,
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

// The separation models, fetched by the stem worker from beside it, and
// their digests and sizes, which its script carries. A model missing here is
// missing from the page too: its download fails and comparisons run without
// vocals.
const MODEL_PATHS = ['models/spleeter/vocals.fp16.onnx', 'models/spleeter/accompaniment.fp16.onnx'];
const PUBLISHED_TOTAL_BYTES = 39_362_040;

async function stemModels() {
  const found = [];
  const manifest = { files: [], total_bytes: 0 };
  for (const file of MODEL_PATHS) {
    const at = path.join(modelsDir, file.slice('models/'.length));
    const bytes = existsSync(at) ? await readFile(at) : null;
    manifest.files.push({ path: file, sha256: bytes ? createHash('sha256').update(bytes).digest('hex') : '' });
    manifest.total_bytes += bytes ? bytes.length : 0;
    if (bytes) found.push([file, bytes]);
  }
  if (found.length < MODEL_PATHS.length) manifest.total_bytes = PUBLISHED_TOTAL_BYTES;
  return { manifest, found };
}

const digest = (parts) => {
  const hash = createHash('sha256');
  for (const part of parts) hash.update(part);
  return hash.digest('hex').slice(0, 16);
};

await rm(out, { recursive: true, force: true });
await mkdir(out, { recursive: true });
const scratch = await mkdtemp(path.join(tmpdir(), 'quaverly-page-'));
try {
  const files = new Map();
  files.set('audio-worker.js', await readFile(path.join(wasm, 'quaverly_engine.mjs')));
  files.set('audio-worker_bg.wasm', await readFile(path.join(wasm, 'quaverly_engine.wasm')));
  files.set('audio-worker_loader.js', await bundle('audio-worker/web/loader.ts', 'es', 'audio-worker_loader', scratch));
  files.set('cohort.bin', await readFile(path.join(root, 'assets/cohort.bin')));
  const models = await stemModels();
  files.set('stem-worker.js', await readFile(path.join(stemWasm, 'quaverly_stems.mjs')));
  files.set('stem-worker_bg.wasm', await readFile(path.join(stemWasm, 'quaverly_stems.wasm')));
  // ONNX Runtime's own glue and binary are served beside the worker, not
  // bundled into it.
  files.set('stem-worker_loader.js', await bundle('stem-worker/web/loader.ts', 'es', 'stem-worker_loader', scratch, [], {
    define: { __QUAVERLY_STEM_MODELS__: JSON.stringify(models.manifest) },
    resolve: { conditions: [...defaultClientConditions, 'onnxruntime-web-use-extern-wasm'] },
  }));
  for (const name of ['ort-wasm-simd-threaded.mjs', 'ort-wasm-simd-threaded.wasm']) {
    files.set(name, await readFile(path.join(root, 'node_modules/onnxruntime-web/dist', name)));
  }
  const features = await bundle('page/scripts/quaverly_features/index.ts', 'iife', 'quaverly_features', scratch, [], {
    define: { __QUAVERLY_VOCAL_MODELS__: JSON.stringify(models.found.length === MODEL_PATHS.length) },
  });

  // The script's hash covers what it starts, so a new worker or module
  // changes its name and the workers' query.
  const featuresHash = digest([...[...files.entries()].sort().flat(), features]);
  const scripts = { quaverly_features: `quaverly_features-${featuresHash}.js` };
  files.set(scripts.quaverly_features, features);
  // Account and catalogue search: a page script of its own, loaded second.
  const account = await bundle('page/scripts/quaverly_account/index.ts', 'iife', 'quaverly_account', scratch);
  scripts.quaverly_account = `quaverly_account-${digest([account])}.js`;
  files.set(scripts.quaverly_account, account);
  // The desktop shell's window frame and self-test: inert in a browser.
  const app = await bundle('page/scripts/quaverly_app/index.ts', 'iife', 'quaverly_app', scratch);
  scripts.quaverly_app = `quaverly_app-${digest([app])}.js`;
  files.set(scripts.quaverly_app, app);

  const uiEntry = 'ui-wasm/main.tsx';
  if (existsSync(path.join(root, uiEntry))) {
    const ui = await bundle(uiEntry, 'es', 'quaverly_ui', scratch, [solid(), accuracyPlugin()]);
    scripts.quaverly_ui = `quaverly_ui-${digest([ui])}.js`;
    files.set(scripts.quaverly_ui, ui);
    const css = [];
    for (const sheet of STYLE_SHEETS) {
      if (existsSync(path.join(root, sheet))) css.push(await readFile(path.join(root, sheet), 'utf8'));
    }
    files.set('style.css', Buffer.from(css.join('\n')));
    let document = (await readFile(path.join(root, 'page/index.html'), 'utf8'))
      .replaceAll('%QUAVERLY_FEATURES%', scripts.quaverly_features)
      .replaceAll('%QUAVERLY_ACCOUNT%', scripts.quaverly_account)
      .replaceAll('%QUAVERLY_APP%', scripts.quaverly_app)
      .replaceAll('%QUAVERLY_UI%', scripts.quaverly_ui);
    // The inline loader is allowed by its hash, not by allowing every inline
    // script.
    const loader = /<script type="module">([\s\S]*?)<\/script>/.exec(document);
    if (!loader) throw new Error('page/index.html: no inline module loader');
    const loaderHash = createHash('sha256').update(loader[1]).digest('base64');
    document = document.replace(/(script-src[^;]*?)'unsafe-inline'/, `$1'sha256-${loaderHash}'`);
    files.set('index.html', Buffer.from(document));
    files.set('manifest.webmanifest', await readFile(path.join(root, 'page/manifest.webmanifest')));
    await mkdir(path.join(out, 'fonts'), { recursive: true });
    for (const [pkg, font] of FONTS) {
      files.set(`fonts/${font}`, await readFile(path.join(root, 'node_modules/@fontsource', pkg, 'files', font)));
    }
    await cp(path.join(root, 'page/icons'), path.join(out, 'icons'), { recursive: true });
  }
  files.set('scripts.json', Buffer.from(JSON.stringify(scripts, null, 2) + '\n'));
  for (const [name, bytes] of files) await writeFile(path.join(out, name), bytes);
  for (const [name, bytes] of models.found) {
    await mkdir(path.dirname(path.join(out, name)), { recursive: true });
    await writeFile(path.join(out, name), bytes);
  }
  if (models.found.length < MODEL_PATHS.length) {
    console.error(`no separation models in ${path.relative(root, modelsDir) || modelsDir}: vocal separation will be skipped`);
  }
  const listed = (await readdir(out)).length;
  console.error(`page built in ${path.relative(root, out) || out}: ${listed} entries (${Object.values(scripts).join(', ')})`);
} finally {
  await rm(scratch, { recursive: true, force: true });
}
