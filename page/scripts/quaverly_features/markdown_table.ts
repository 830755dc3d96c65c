// The result as a Markdown table, for forums, issue trackers and notes.
import { num, pctText, str, type ShareSummary } from './share_summary';

// Table cells cannot hold a bar or a line break.
const cell = (value: string) => value.replaceAll('|', '\\|').replace(/\s*\n\s*/g, ' ');
const orDash = (value: string) => (value ? cell(value) : '--');

export function markdownTable(s: ShareSummary): string {
  const bpm = (x: unknown) => {
    const n = num(x);
    return n === null ? '--' : `${Math.round(n)} BPM`;
  };
  const rows: string[][] = [
    ['Track', orDash(str(s.trackAName)), orDash(str(s.trackBName)), `**Quaverly score ${pctText(s.quaverlyScore)}**: ${cell(str(s.verdictLabel))}`],
    ['Matching passage', orDash(str(s.trackATime)), orDash(str(s.trackBTime)), ''],
    ['Key', orDash(str(s.keyA)), orDash(str(s.keyB)), cell(str(s.transposition))],
    ['Tempo', bpm(s.bpmA), bpm(s.bpmB), ''],
    ['Harmony', '', '', pctText(s.harmonicPct)],
    ['Melody', '', '', pctText(s.melodyPct)],
    ['Sound', '', '', pctText(s.timbrePct)],
    ['Rhythm (drum pattern)', '', '', pctText(s.patternPct)],
  ];
  if (str(s.sharedRecording)) rows.push(['Shared recording', '', '', cell(str(s.sharedRecording))]);
  if (str(s.hashA) && str(s.hashB)) {
    rows.push(['File SHA-256', `${cell(str(s.hashA))}…`, `${cell(str(s.hashB))}…`, 'identifies the exact files compared']);
  }
  return [
    '### Quaverly comparison',
    '',
    '| | Track A | Track B | Result |',
    '| :--- | :--- | :--- | :---: |',
    ...rows.map((r) => `| ${r.join(' | ')} |`),
    '',
    "*Compared with Quaverly, on the user's own device. A similarity score, not a legal finding.*",
  ].join('\n');
}
