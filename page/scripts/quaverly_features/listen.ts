// Listen mode: records a song while it plays, from another browser tab's
// sound or from the microphone, and hands it back as a 22,050 Hz mono WAV
// file. The sound never leaves the device.

import { encodeBase64 } from '../../../shared-ts/base64';
import { minSec } from '../../../ui-wasm/format';

export const OUTPUT_RATE = 22_050;
export const MAX_SECS = 720;
export const MIN_SECS = 5;
const BLOCK_FRAMES = 4096;

export const ALREADY_RECORDING = 'Already recording.';
export const NO_TAB_SOUND = 'No sound was shared. Choose the tab again and turn on "Share tab audio".';
export const TAB_CANCELLED = 'Sharing was cancelled.';
export const MIC_REFUSED = 'Quaverly was not allowed to use the microphone.';
export const NOT_RECORDING = 'Not recording.';
export const TOO_SHORT = 'That was under 5 seconds: record more of the song.';

export type ListenKind = 'tab' | 'mic';

// Like the engine client, a failure rejects with the text to show.

export interface Recorded {
  name: string;
  b64: string;
  secs: number;
}

// Averages each output sample over the input frames it covers. Integer
// arithmetic keeps the lengths exact (60 s at 48 kHz gives 1,323,000).
export function downsampleAverage(input: Float32Array, fromRate: number, toRate = OUTPUT_RATE): Float32Array {
  const count = Math.floor((input.length * toRate) / fromRate);
  const out = new Float32Array(count);
  for (let i = 0; i < count; i++) {
    const first = Math.floor((i * fromRate) / toRate);
    const end = Math.min(Math.max(first + 1, Math.floor(((i + 1) * fromRate) / toRate)), input.length);
    let sum = 0;
    for (let f = first; f < end; f++) sum += input[f];
    out[i] = end > first ? sum / (end - first) : 0;
  }
  return out;
}

// 16-bit mono PCM behind the plain 44-byte header.
export function encodeWav(samples: Float32Array, rate = OUTPUT_RATE): Uint8Array {
  const bytes = new Uint8Array(44 + samples.length * 2);
  const view = new DataView(bytes.buffer);
  const tag = (at: number, s: string) => {
    for (let i = 0; i < 4; i++) bytes[at + i] = s.charCodeAt(i);
  };
  tag(0, 'RIFF');
  view.setUint32(4, 36 + samples.length * 2, true);
  tag(8, 'WAVE');
  tag(12, 'fmt ');
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true);
  view.setUint16(22, 1, true);
  view.setUint32(24, rate, true);
  view.setUint32(28, rate * 2, true);
  view.setUint16(32, 2, true);
  view.setUint16(34, 16, true);
  tag(36, 'data');
  view.setUint32(40, samples.length * 2, true);
  for (let i = 0; i < samples.length; i++) {
    const x = samples[i];
    const clamped = Number.isNaN(x) ? 0 : Math.max(-1, Math.min(1, x));
    view.setInt16(44 + i * 2, Math.round(clamped * 32767), true);
  }
  return bytes;
}

export function recordingName(outputSamples: number, kind: ListenKind): string {
  const secs = Math.round(outputSamples / OUTPUT_RATE);
  return `Recording ${minSec(secs)} (${kind === 'tab' ? 'from a tab' : 'microphone'}).wav`;
}

// What the service needs of the browser, so tests can stand in for it.
export interface ListenEnv {
  userAgent(): string;
  media(): MediaDevices | undefined;
  audioContext(): AudioContext;
}

export function browserEnv(): ListenEnv {
  return {
    userAgent: () => navigator.userAgent,
    media: () => navigator.mediaDevices,
    audioContext: () => new AudioContext(),
  };
}

interface Session {
  kind: ListenKind;
  stream: MediaStream;
  context: AudioContext;
  processor: ScriptProcessorNode;
  chunks: Float32Array[];
  frames: number;
}

const NO_PROCESSING = { echoCancellation: false, noiseSuppression: false, autoGainControl: false };

const failure = (e: unknown) => (e instanceof Error ? e.message : String(e));
const refused = (e: unknown) => {
  const name = (e as { name?: unknown } | null)?.name;
  return name === 'NotAllowedError' || name === 'AbortError';
};

function release(stream: MediaStream) {
  for (const track of stream.getTracks()) track.stop();
}

export function createListen(env: ListenEnv = browserEnv()) {
  let session: Session | null = null;
  // Counts a start whose permission prompt is still open, so a second one is refused too.
  let starting = false;

  async function capture(kind: ListenKind): Promise<MediaStream> {
    const media = env.media();
    if (kind === 'tab') {
      let stream: MediaStream;
      try {
        stream = await media!.getDisplayMedia({
          video: true,
          audio: NO_PROCESSING,
          selfBrowserSurface: 'exclude',
          systemAudio: 'include',
        } as DisplayMediaStreamOptions);
      } catch (e) {
        throw refused(e) ? TAB_CANCELLED : failure(e);
      }
      for (const track of stream.getVideoTracks()) track.stop();
      if (stream.getAudioTracks().length === 0) {
        release(stream);
        throw NO_TAB_SOUND;
      }
      return stream;
    }
    try {
      return await media!.getUserMedia({ audio: NO_PROCESSING });
    } catch (e) {
      throw refused(e) ? MIC_REFUSED : failure(e);
    }
  }

  function close(s: Session) {
    s.processor.onaudioprocess = null;
    s.processor.disconnect();
    release(s.stream);
    void s.context.close().catch(() => undefined);
  }

  // The audio graph: stream → processor → muted gain → speakers (the
  // processor only runs while connected to an output).
  function listenTo(
    stream: MediaStream,
    context: AudioContext,
    kind: ListenKind,
    onTick: (secs: number, level: number) => void,
    onEnded: () => void,
  ): Session {
    const rate = context.sampleRate;
    const processor = context.createScriptProcessor(BLOCK_FRAMES, 2, 1);
    const mute = context.createGain();
    mute.gain.value = 0;
    context.createMediaStreamSource(stream).connect(processor);
    processor.connect(mute);
    mute.connect(context.destination);

    const s: Session = { kind, stream, context, processor, chunks: [], frames: 0 };
    let level = 0;
    let ended = false;
    const end = () => {
      if (ended) return;
      ended = true;
      onEnded();
    };
    processor.onaudioprocess = (event) => {
      if (ended) return;
      const input = event.inputBuffer;
      const channels = Math.max(1, input.numberOfChannels);
      const mono = new Float32Array(input.length);
      for (let c = 0; c < input.numberOfChannels; c++) {
        const data = input.getChannelData(c);
        for (let i = 0; i < mono.length; i++) mono[i] += data[i];
      }
      let peak = 0;
      for (let i = 0; i < mono.length; i++) {
        mono[i] /= channels;
        peak = Math.max(peak, Math.abs(mono[i]));
      }
      s.chunks.push(mono);
      s.frames += mono.length;
      level = Math.max(peak, level * 0.85);
      onTick(s.frames / rate, level);
      if (s.frames >= MAX_SECS * rate) end();
    };
    // Stopping the share from the browser's own bar ends the recording too.
    for (const track of stream.getAudioTracks()) track.addEventListener('ended', end);
    return s;
  }

  async function start(kind: ListenKind, onTick: (secs: number, level: number) => void, onEnded: () => void) {
    if (session || starting) throw ALREADY_RECORDING;
    starting = true;
    try {
      const stream = await capture(kind);
      let context: AudioContext | null = null;
      try {
        context = env.audioContext();
        session = listenTo(stream, context, kind, onTick, onEnded);
      } catch (e) {
        release(stream);
        void context?.close().catch(() => undefined);
        throw failure(e);
      }
      void context.resume().catch(() => undefined);
    } finally {
      starting = false;
    }
  }

  async function stop(): Promise<Recorded> {
    const s = session;
    if (!s) throw NOT_RECORDING;
    session = null;
    close(s);
    const rate = s.context.sampleRate;
    if (s.frames < MIN_SECS * rate) throw TOO_SHORT;
    const all = new Float32Array(s.frames);
    let at = 0;
    for (const chunk of s.chunks) {
      all.set(chunk, at);
      at += chunk.length;
    }
    const samples = downsampleAverage(all, rate);
    return {
      name: recordingName(samples.length, s.kind),
      b64: encodeBase64(encodeWav(samples)),
      secs: samples.length / OUTPUT_RATE,
    };
  }

  return {
    canTab: () =>
      !/Android|iPhone|iPad/.test(env.userAgent()) && typeof env.media()?.getDisplayMedia === 'function',
    canMic: () => typeof env.media()?.getUserMedia === 'function',
    start,
    stop,
    cancel: () => {
      if (session) close(session);
      session = null;
    },
    recording: () => session !== null,
  };
}

export type ListenService = ReturnType<typeof createListen>;
