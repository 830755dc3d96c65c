// The native decoder's table of formats and failures, run against the
// WebAssembly module: the same rates, channels, lengths and messages.
// Files are made with the ffmpeg command line in a temporary folder.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { Engine, repoRoot } from './engine.mjs';
import { sine, wavS16 } from './test_audio.mjs';

const SOURCE_RATE = 44100;
const SOURCE_FRAMES = 220500; // 5 s
const nativeCli = process.env.QUAVERLY_NATIVE_CLI ?? path.join(repoRoot, 'build/release/quaverly');

let engine;
let dir;
let source;

function ffmpeg(args) {
  execFileSync('ffmpeg', ['-nostdin', '-y', '-v', 'error', ...args], { stdio: ['ignore', 'ignore', 'pipe'] });
}

// Encodes the source with the given ffmpeg output options into `name`.
function encode(options, name) {
  const out = path.join(dir, name);
  ffmpeg(['-i', source, ...options.split(' ').filter(Boolean), out]);
  return readFileSync(out);
}

// Decodes and frees, keeping the facts and the signal.
function decode(bytes, extension) {
  const d = engine.decode(bytes, extension);
  try {
    return d.ok ? { ok: true, error: '', ...d.facts(), signal: d.samples() } : { ok: false, error: d.error };
  } finally {
    d.free();
  }
}

// The dominant bin of a 2048-sample frame from the middle of the signal.
function peakBin(signal) {
  const mid = Math.floor(signal.length / 2);
  const spec = engine.spectrogram(signal.subarray(mid, mid + 2048));
  try {
    const f = spec.frame(0);
    let best = 0;
    for (let k = 1; k < f.length; k++) if (f[k] > f[best]) best = k;
    return best;
  } finally {
    spec.free();
  }
}

function peak(signal) {
  let p = 0;
  for (const x of signal) p = Math.max(p, Math.abs(x));
  return p;
}

before(async () => {
  engine = await Engine.load();
  dir = mkdtempSync(path.join(os.tmpdir(), 'quaverly-wasm-decode-'));
  source = path.join(dir, 'source.wav');
  // 5 s of a 1 kHz tone, the same in both channels.
  const mono = sine(1000, 5, SOURCE_RATE, 0.5);
  const stereo = new Float32Array(mono.length * 2);
  mono.forEach((x, i) => {
    stereo[2 * i] = x;
    stereo[2 * i + 1] = x;
  });
  writeFileSync(source, wavS16(stereo, SOURCE_RATE, 2));
});

after(() => {
  if (dir) rmSync(dir, { recursive: true, force: true });
});

describe('every format decodes with its facts', () => {
  // exactFrames 0: the codec pads, so only a range is checked.
  const cases = [
    ['WAV 16-bit', '-c:a pcm_s16le', 's16.wav', 44100, SOURCE_FRAMES],
    ['WAV 24-bit', '-c:a pcm_s24le', 's24.wav', 44100, SOURCE_FRAMES],
    ['WAV 32-bit', '-c:a pcm_s32le', 's32.wav', 44100, SOURCE_FRAMES],
    ['WAV float', '-c:a pcm_f32le', 'f32.wav', 44100, SOURCE_FRAMES],
    ['WAV double', '-c:a pcm_f64le', 'f64.wav', 44100, SOURCE_FRAMES],
    ['WAV u8', '-c:a pcm_u8', 'u8.wav', 44100, SOURCE_FRAMES],
    ['WAV A-law', '-c:a pcm_alaw', 'alaw.wav', 44100, SOURCE_FRAMES],
    ['WAV mu-law', '-c:a pcm_mulaw', 'mulaw.wav', 44100, SOURCE_FRAMES],
    ['WAV IMA ADPCM', '-c:a adpcm_ima_wav', 'ima.wav', 44100, 0],
    ['WAV MS ADPCM', '-c:a adpcm_ms', 'msadpcm.wav', 44100, 0],
    ['AIFF', '-c:a pcm_s16be', 'tone.aiff', 44100, SOURCE_FRAMES],
    ['AIFF IMA4', '-c:a adpcm_ima_qt', 'ima4.aiff', 44100, 0],
    ['CAF', '-c:a pcm_s16le', 'tone.caf', 44100, SOURCE_FRAMES],
    ['CAF ALAC', '-c:a alac', 'alac.caf', 44100, SOURCE_FRAMES],
    ['MP3', '-c:a libmp3lame -b:a 128k', 'tone.mp3', 44100, SOURCE_FRAMES],
    ['MP2', '-c:a mp2 -b:a 192k', 'tone.mp2', 44100, 0],
    ['FLAC', '-c:a flac', 'tone.flac', 44100, SOURCE_FRAMES],
    ['Ogg Vorbis', '-c:a libvorbis', 'tone.ogg', 44100, SOURCE_FRAMES],
    ['Ogg Opus', '-c:a libopus -b:a 96k', 'tone.opus', 48000, 240000],
    ['M4A AAC', '-c:a aac -b:a 128k', 'aac.m4a', 44100, 0],
    ['M4A ALAC', '-c:a alac', 'alac.m4a', 44100, SOURCE_FRAMES],
    ['WebM Opus', '-c:a libopus -b:a 96k', 'tone.webm', 48000, 0],
    ['WebM Vorbis', '-c:a libvorbis', 'vorbis.webm', 44100, 0],
    ['MKA FLAC', '-c:a flac', 'tone.mka', 44100, SOURCE_FRAMES],
    ['MKV MP3', '-c:a libmp3lame', 'tone.mkv', 44100, 0],
    ['ADTS AAC', '-c:a aac -b:a 128k -f adts', 'tone.aac', 44100, 0],
  ];
  for (const [label, options, file, rate, exactFrames] of cases) {
    test(label, (t) => {
      const bytes = encode(options, file);
      const a = decode(bytes, engine.extensionHint(file));
      assert.ok(a.ok, a.error);
      assert.equal(a.sample_rate, rate);
      assert.equal(a.channels, 2);
      const frames = a.duration_secs * rate;
      if (exactFrames !== 0) {
        assert.ok(Math.abs(frames - exactFrames) <= 0.5, `frames ${frames}`);
        assert.equal(a.samples, Math.round((22050 / rate) * exactFrames));
      } else {
        assert.ok(a.duration_secs >= 4.99 && a.duration_secs <= 5.1, `duration ${a.duration_secs}`);
      }
      assert.equal(a.signal.length, a.samples);
      assert.ok(Math.abs(peak(a.signal) - 0.95) < 1e-4, `peak ${peak(a.signal)}`);
      // 1 kHz lies on bin 1000 / (22050 / 2048) = 92.9.
      assert.equal(peakBin(a.signal), 93);

      if (!existsSync(nativeCli)) {
        t.diagnostic(`no native build at ${nativeCli}: not compared`);
        return;
      }
      const native = JSON.parse(execFileSync(nativeCli, ['info', path.join(dir, file), '--json'], { encoding: 'utf8' }));
      assert.equal(native.sample_rate, a.sample_rate);
      assert.equal(native.channels, a.channels);
      assert.equal(native.samples, a.samples);
      assert.ok(Math.abs(native.duration_secs - a.duration_secs) < 1e-3, `native ${native.duration_secs}`);
    });
  }
});

describe('damaged and unusual files', () => {
  test('content wins over a wrong extension', () => {
    const a = decode(encode('-c:a libmp3lame', 'named.mp3'), 'wav');
    assert.ok(a.ok, a.error);
    assert.ok(Math.abs(a.duration_secs - 5) < 0.01);
  });

  test('a truncated MP3 decodes what is there', () => {
    const bytes = encode('-c:a libmp3lame -b:a 128k', 'cut.mp3');
    const a = decode(bytes.subarray(0, Math.floor((bytes.length * 6) / 10) + 77), 'mp3'); // cut mid-frame
    assert.ok(a.ok, a.error);
    assert.ok(a.duration_secs > 2.5 && a.duration_secs < 3.5, `duration ${a.duration_secs}`);
  });

  test('damaged packets in the middle are skipped', () => {
    const bytes = Buffer.from(encode('-c:a libmp3lame -b:a 128k', 'damaged.mp3'));
    const mid = Math.floor(bytes.length / 2);
    bytes.fill(0x5a, mid, mid + 1500);
    const a = decode(bytes, 'mp3');
    assert.ok(a.ok, a.error);
    assert.ok(a.duration_secs > 4.5);
  });

  test('cover art and other streams are skipped', () => {
    const cover = path.join(dir, 'cover.png');
    ffmpeg(['-f', 'lavfi', '-i', 'color=c=red:s=32x32:d=1', '-frames:v', '1', cover]);
    const mp3 = path.join(dir, 'cover.mp3');
    ffmpeg(['-i', cover, '-i', source, '-map', '0', '-map', '1', '-c:v', 'png', '-c:a', 'libmp3lame',
      '-disposition:v', 'attached_pic', mp3]);
    const withCover = decode(readFileSync(mp3), 'mp3');
    assert.ok(withCover.ok, withCover.error);
    assert.ok(Math.abs(withCover.duration_secs - 5) < 0.01);

    // Video first, audio second: the audio stream is the track.
    const mkv = path.join(dir, 'video-first.mkv');
    ffmpeg(['-f', 'lavfi', '-i', 'color=c=blue:s=32x32:d=5', '-i', source, '-map', '0', '-map', '1',
      '-c:v', 'mjpeg', '-c:a', 'flac', mkv]);
    const videoFirst = decode(readFileSync(mkv), 'mkv');
    assert.ok(videoFirst.ok, videoFirst.error);
    assert.ok(Math.abs(videoFirst.duration_secs - 5) < 0.01);

    const videoOnly = path.join(dir, 'video-only.mkv');
    ffmpeg(['-f', 'lavfi', '-i', 'color=c=blue:s=32x32:d=1', '-c:v', 'mjpeg', videoOnly]);
    assert.equal(decode(readFileSync(videoOnly), 'mkv').error, 'No supported audio tracks found in stream');
  });
});

describe('decoding', () => {
  test('failures carry their messages', () => {
    assert.equal(decode(new Uint8Array(0), 'wav').error, 'Audio payload is empty');

    const text = new TextEncoder().encode('This is not audio, just a few words of plain text.\n');
    const notAudio = decode(text, 'txt');
    assert.equal(notAudio.ok, false);
    assert.equal(notAudio.error, 'Failed to probe audio container: Invalid data found when processing input');

    // A WAV header with no data frames.
    assert.equal(decode(wavS16(new Float32Array(0), 44100, 2), 'wav').error, 'Decoded 0 valid audio samples from stream');

    // 84 bytes whose sample-size table asks the library for 2.4 GB: the
    // decoder's bound on its blocks refuses it, as natively (this C
    // library's text for ENOMEM).
    const asking = readFileSync(path.join(repoRoot, 'audio-core/fuzz/regressions/decode_fuzz/stz2-asks-2gb.m4a'));
    assert.equal(decode(asking, 'm4a').error, 'Failed to probe audio container: Out of memory');
  });

  test('signal facts', () => {
    // 22,050 Hz mono passes through unchanged in length, only scaled.
    const tone = sine(440, 1, 22050, 0.25);
    const mono = decode(wavS16(tone, 22050, 1), 'wav');
    assert.ok(mono.ok, mono.error);
    assert.equal(mono.channels, 1);
    assert.equal(mono.signal.length, tone.length);
    for (let i = 0; i < tone.length; i += 97) assert.ok(Math.abs(mono.signal[i] - tone[i] * 3.8) < 2e-3, `sample ${i}`);

    // 10 s of 44.1 kHz stereo.
    const stereo = decode(wavS16(new Float32Array(441000 * 2).fill(0.1), 44100, 2), '');
    assert.ok(stereo.ok, stereo.error);
    assert.equal(stereo.samples, 220500);
    assert.equal(stereo.sample_rate, 44100);
    assert.equal(stereo.duration_secs, 10);

    // Opposite channels mix to digital silence, which is not scaled up.
    const tone300 = sine(300, 1, 44100, 0.5);
    const opposite = new Float32Array(tone300.length * 2);
    tone300.forEach((x, i) => {
      opposite[2 * i] = x;
      opposite[2 * i + 1] = -x;
    });
    const silent = decode(wavS16(opposite, 44100, 2), 'wav');
    assert.ok(silent.ok, silent.error);
    assert.equal(silent.samples, 22050);
    assert.ok(silent.signal.every((x) => x === 0));
  });

  test('extension hint', () => {
    const cases = [
      ['song.MP3', 'mp3'], ['a/b/track.flac?x=1.wav', 'flac'], ['clip.m4a#t=3', 'm4a'], ['noext', ''],
      ['archive.tar.gz', 'gz'], ['sound.opus', 'opus'], ['weird.abcde', ''], ['', ''],
    ];
    for (const [name, hint] of cases) assert.equal(engine.extensionHint(name), hint, name);
  });
});
