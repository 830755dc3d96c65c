// The timing scripts' inputs: the demo pair and two 4-minute MP3s made from
// its first track (B three semitones up and ten per cent faster, as
// audio-core/bench/compare_command.sh makes them).
import { execFileSync } from 'node:child_process';
import path from 'node:path';

import { quaverlyBin } from '../../e2e/browser.mjs';

function makeSong(work, out, secs, semitones, tempo) {
  const rate = Math.floor(22050 * 2 ** (semitones / 12));
  const speed = (tempo / 2 ** (semitones / 12)).toFixed(6);
  execFileSync('ffmpeg', ['-nostdin', '-y', '-v', 'error', '-stream_loop', '-1', '-i', path.join(work, 'Demo_Track_A_C_Major.wav'),
    '-t', String(secs), '-af', `asetrate=${rate},aresample=44100,atempo=${speed}`, '-ac', '2', '-c:a', 'libmp3lame', '-b:a', '192k', out]);
}

// Writes the demo pair into `work`; with `long`, also the two 4-minute
// songs. Returns [name, A, B] for each pair.
export function benchPairs(work, long) {
  execFileSync(quaverlyBin, ['demo', 'similar', work]);
  const pairs = [['demo pair (8 s)', path.join(work, 'Demo_Track_A_C_Major.wav'), path.join(work, 'Demo_Track_B_E_Major_Transposed.wav')]];
  if (long) {
    console.error('Generating the 4-minute songs...');
    makeSong(work, path.join(work, 'a4.mp3'), 240, 0, 1.0);
    makeSong(work, path.join(work, 'b4.mp3'), 240, 3, 1.1);
    pairs.push(['two 4-minute MP3s', path.join(work, 'a4.mp3'), path.join(work, 'b4.mp3')]);
  }
  return pairs;
}
