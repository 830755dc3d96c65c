// The figures of our published evaluation (docs/accuracy.md), read when the
// page is built so that the help page and the method appendix say what was
// measured and change when the evaluation is run again. The page imports
// them as the module "virtual:quaverly-accuracy".
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const ACCURACY_FILE = path.join(root, 'docs/accuracy.md');
const MODULE_ID = 'virtual:quaverly-accuracy';
const RESOLVED_ID = `\0${MODULE_ID}`;

const fail = (what) => {
  throw new Error(`docs/accuracy.md: ${what} not found; the page's figures come from it`);
};

const number = (cell) => {
  const value = Number(cell.replaceAll('*', '').trim());
  return Number.isFinite(value) ? value : null;
};

// The rows of the first table after `heading`, as arrays of trimmed cells,
// with its header row first.
function table(text, heading) {
  const at = text.indexOf(`\n## ${heading}\n`);
  if (at < 0) fail(`section "${heading}"`);
  const lines = text.slice(at).split('\n').slice(2);
  const start = lines.findIndex((line) => line.startsWith('|'));
  if (start < 0) fail(`table of "${heading}"`);
  const rows = [];
  for (const line of lines.slice(start)) {
    if (!line.startsWith('|')) break;
    if (/^\|\s*-/.test(line)) continue;
    rows.push(line.slice(1, line.endsWith('|') ? -1 : undefined).split('|').map((cell) => cell.trim()));
  }
  return rows;
}

export function parseAccuracy(text) {
  const made = /^Made by .*?\(revision ([0-9a-f]+)\): (\d+) pairs of (\d+)-second tracks/m.exec(text);
  if (!made) fail('the "Made by" line');
  const classes = {};
  for (const [name, pairs, median, p97, highest, auc, aucWithSameStyle] of table(text, 'Scores').slice(1)) {
    classes[name] = {
      pairs: number(pairs),
      median: number(median),
      p97: number(p97),
      highest: number(highest),
      auc: number(auc),
      aucWithSameStyle: number(aucWithSameStyle),
    };
  }
  for (const name of ['cover', 'sample', 'chart', 'unrelated', 'same_style']) {
    if (!classes[name] || classes[name].pairs === null || classes[name].median === null) fail(`the scores of "${name}"`);
  }
  const [verdictHead, ...verdictRows] = table(text, 'Verdicts');
  const verdicts = {};
  for (const [name, ...counts] of verdictRows) {
    verdicts[name] = Object.fromEntries(verdictHead.slice(1).map((label, i) => [label, number(counts[i]) ?? 0]));
  }
  const found = /Samples found[^:]*: \*\*(\d+) of (\d+)\*\*/.exec(text);
  if (!found) fail('the samples found');
  const falses = /False detections among the (\d+) [^:]*: \*\*(\d+)\*\*/.exec(text);
  if (!falses) fail('the false detections');
  return {
    revision: made[1],
    pairs: Number(made[2]),
    track_secs: Number(made[3]),
    classes,
    verdicts,
    samples: { found: Number(found[1]), of: Number(found[2]) },
    false_detections: { count: Number(falses[2]), of: Number(falses[1]) },
  };
}

// The Vite plugin behind "virtual:quaverly-accuracy".
export function accuracyPlugin(file = ACCURACY_FILE) {
  return {
    name: 'quaverly-accuracy',
    resolveId: (id) => (id === MODULE_ID ? RESOLVED_ID : null),
    load(id) {
      if (id !== RESOLVED_ID) return null;
      this.addWatchFile?.(file);
      return `export default ${JSON.stringify(parseAccuracy(readFileSync(file, 'utf8')))};`;
    },
  };
}
