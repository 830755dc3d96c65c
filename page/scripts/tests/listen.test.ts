// Listen mode: the downsampler and WAV encoder, the recording's name, and
// the service against a stand-in browser (capture, audio graph, blocks).
import { describe, expect, it } from 'vitest';
import {
  ALREADY_RECORDING,
  MIC_REFUSED,
  NO_TAB_SOUND,
  NOT_RECORDING,
  TAB_CANCELLED,
  TOO_SHORT,
  createListen,
  downsampleAverage,
  encodeWav,
  recordingName,
  type ListenEnv,
} from '../quaverly_features/listen';

describe('downsampleAverage', () => {
  it.each([
    // rate, input frames, output samples
    [48_000, 48_000 * 60, 1_323_000],
    [44_100, 44_100 * 3, 66_150],
    [44_100, 7, 3],
    [22_050, 1000, 1000],
    [16_000, 16_000, 22_050],
  ])('at %i Hz, %i frames give %i samples', (rate, frames, samples) => {
    expect(downsampleAverage(new Float32Array(frames), rate).length).toBe(samples);
  });

  it('averages the frames each sample covers', () => {
    const ramp = Float32Array.from({ length: 16 }, (_, i) => i);
    expect([...downsampleAverage(ramp, 44_100).slice(0, 3)]).toEqual([0.5, 2.5, 4.5]);
    expect([...downsampleAverage(ramp, 66_150).slice(0, 3)]).toEqual([1, 4, 7]);
    // 48 kHz: a step of 2.177 frames, so every fifth or sixth sample takes three.
    expect([...downsampleAverage(ramp, 48_000).slice(0, 6)]).toEqual([0.5, 2.5, 4.5, 6.5, 8.5, 11]);
  });

  it('keeps a steady level and never reads past the input', () => {
    for (const rate of [48_000, 44_100, 96_000, 11_025]) {
      const out = downsampleAverage(new Float32Array(1234).fill(0.25), rate);
      expect(out.every((x) => x === 0.25)).toBe(true);
    }
  });
});

describe('encodeWav', () => {
  it('writes the 44-byte header and clamped 16-bit samples', () => {
    const bytes = encodeWav(Float32Array.of(1.5, -1, 0.5, NaN));
    const header = [
      ...'RIFF', 0x2c, 0, 0, 0, ...'WAVE', ...'fmt ', 16, 0, 0, 0, 1, 0, 1, 0,
      0x22, 0x56, 0, 0, 0x44, 0xac, 0, 0, 2, 0, 16, 0, ...'data', 8, 0, 0, 0,
    ].map((x) => (typeof x === 'string' ? x.charCodeAt(0) : x));
    expect([...bytes.subarray(0, 44)]).toEqual(header);
    const view = new DataView(bytes.buffer);
    expect([0, 1, 2, 3].map((i) => view.getInt16(44 + 2 * i, true))).toEqual([32767, -32767, 16384, 0]);
  });
});

describe('recordingName', () => {
  it.each([
    [22_050 * 65, 'tab', 'Recording 1:05 (from a tab).wav'],
    [22_050 * 5.4, 'mic', 'Recording 0:05 (microphone).wav'],
    [22_050 * 59.6, 'mic', 'Recording 1:00 (microphone).wav'],
    [22_050 * 720, 'tab', 'Recording 12:00 (from a tab).wav'],
  ] as const)('%i samples from %s', (samples, kind, name) => {
    expect(recordingName(samples, kind)).toBe(name);
  });
});

// A stand-in browser: streams whose tracks record being stopped, and an
// audio context whose processor the test feeds block by block.
class FakeTrack {
  stopped = false;
  private onEnded: (() => void)[] = [];
  constructor(readonly kind: 'audio' | 'video') {}
  stop() {
    this.stopped = true;
  }
  addEventListener(_type: 'ended', listener: () => void) {
    this.onEnded.push(listener);
  }
  end() {
    this.onEnded.forEach((f) => f());
  }
}

function fakeStream(kinds: ('audio' | 'video')[]) {
  const tracks = kinds.map((k) => new FakeTrack(k));
  return {
    tracks,
    getTracks: () => tracks,
    getAudioTracks: () => tracks.filter((t) => t.kind === 'audio'),
    getVideoTracks: () => tracks.filter((t) => t.kind === 'video'),
  };
}

interface Stage {
  rate?: number;
  tabKinds?: ('audio' | 'video')[];
  refuse?: unknown;
  userAgent?: string;
}

function stage(options: Stage = {}) {
  const rate = options.rate ?? 48_000;
  const streams: ReturnType<typeof fakeStream>[] = [];
  const processor: { onaudioprocess: ((e: unknown) => void) | null; connect(): void; disconnect(): void } = {
    onaudioprocess: null,
    connect: () => undefined,
    disconnect: () => undefined,
  };
  let closed = 0;
  const capture = (kinds: ('audio' | 'video')[]) => async () => {
    if (options.refuse) throw options.refuse;
    const s = fakeStream(kinds);
    streams.push(s);
    return s;
  };
  const env: ListenEnv = {
    userAgent: () => options.userAgent ?? 'Mozilla/5.0 (X11; Linux x86_64)',
    media: () =>
      ({
        getDisplayMedia: capture(options.tabKinds ?? ['video', 'audio']),
        getUserMedia: capture(['audio']),
      }) as unknown as MediaDevices,
    audioContext: () =>
      ({
        sampleRate: rate,
        destination: {},
        createScriptProcessor: () => processor,
        createGain: () => ({ gain: { value: 1 }, connect: () => undefined }),
        createMediaStreamSource: () => ({ connect: () => undefined }),
        resume: async () => undefined,
        close: async () => void closed++,
      }) as unknown as AudioContext,
  };
  // One block of `frames` frames on two channels, left at `left` and right at 0.
  const feed = (frames: number, left = 0.5) => {
    const channels = [new Float32Array(frames).fill(left), new Float32Array(frames)];
    processor.onaudioprocess?.({
      inputBuffer: { length: frames, numberOfChannels: 2, getChannelData: (c: number) => channels[c] },
    });
  };
  return { listen: createListen(env), streams, feed, closed: () => closed };
}

const failsWith = (promise: Promise<unknown>, text: string) => expect(promise).rejects.toBe(text);

describe('the recording service', () => {
  it('refuses to stop when idle, and a second start while one runs', async () => {
    const { listen } = stage();
    await failsWith(listen.stop(), NOT_RECORDING);
    await listen.start('mic', () => undefined, () => undefined);
    await failsWith(listen.start('tab', () => undefined, () => undefined), ALREADY_RECORDING);
    expect(listen.recording()).toBe(true);
  });

  it('refuses a recording under 5 seconds and releases the device', async () => {
    const { listen, streams, feed, closed } = stage();
    await listen.start('mic', () => undefined, () => undefined);
    feed(48_000 * 4.9);
    await failsWith(listen.stop(), TOO_SHORT);
    expect(streams[0].tracks.every((t) => t.stopped)).toBe(true);
    expect(closed()).toBe(1);
    expect(listen.recording()).toBe(false);
    await failsWith(listen.stop(), NOT_RECORDING);
  });

  it('returns the mono 22,050 Hz WAV, its name and length, and reports level on each block', async () => {
    const { listen, feed } = stage();
    const ticks: [number, number][] = [];
    await listen.start('tab', (secs, level) => ticks.push([secs, level]), () => undefined);
    feed(48_000 * 3, 0.8);
    feed(48_000 * 3, 0);
    expect(ticks).toEqual([[3, 0.4], [6, 0.4 * 0.85]].map(([s, l]) => [s, expect.closeTo(l, 6)]));
    const made = await listen.stop();
    expect(made.name).toBe('Recording 0:06 (from a tab).wav');
    expect(made.secs).toBeCloseTo(6, 6);
    const wav = Buffer.from(made.b64, 'base64');
    expect(wav.length).toBe(44 + 2 * 22_050 * 6);
    // Both channels averaged: the first half is 0.4, the second silent.
    expect(wav.readInt16LE(44)).toBe(Math.round(0.4 * 32767));
    expect(wav.readInt16LE(wav.length - 2)).toBe(0);
  });

  it('ends by itself at 12 minutes, and when the shared tab stops', async () => {
    // A slow device rate keeps the 12 minutes to a few hundred blocks.
    const { listen, feed, streams } = stage({ rate: 4096 });
    let ended = 0;
    await listen.start('tab', () => undefined, () => ended++);
    for (let i = 0; i < 719; i++) feed(4096);
    expect(ended).toBe(0);
    feed(4096);
    feed(4096);
    expect(ended).toBe(1);
    streams[0].tracks[1].end();
    expect(ended).toBe(1);
    listen.cancel();
    expect(listen.recording()).toBe(false);

    await listen.start('tab', () => undefined, () => ended++);
    streams[1].tracks[1].end();
    expect(ended).toBe(2);
  });

  it('fails a tab share without sound and leaves nothing running', async () => {
    const { listen, streams } = stage({ tabKinds: ['video'] });
    await failsWith(listen.start('tab', () => undefined, () => undefined), NO_TAB_SOUND);
    expect(streams[0].tracks.every((t) => t.stopped)).toBe(true);
    expect(listen.recording()).toBe(false);
  });

  it.each([
    ['tab', new DOMException('denied', 'NotAllowedError'), TAB_CANCELLED],
    ['tab', new DOMException('closed', 'AbortError'), TAB_CANCELLED],
    ['mic', new DOMException('denied', 'NotAllowedError'), MIC_REFUSED],
    ['mic', new DOMException('No microphone', 'NotFoundError'), 'No microphone'],
  ] as const)('a %s capture failing with %s', async (kind, error, text) => {
    const { listen } = stage({ refuse: error });
    await failsWith(listen.start(kind, () => undefined, () => undefined), text);
    expect(listen.recording()).toBe(false);
  });

  it.each([
    ['Mozilla/5.0 (X11; Linux x86_64)', true],
    ['Mozilla/5.0 (Linux; Android 14; Pixel 8)', false],
    ['Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)', false],
  ])('offers tab capture on %s: %s', (userAgent, canTab) => {
    const { listen } = stage({ userAgent });
    expect(listen.canTab()).toBe(canTab);
    expect(listen.canMic()).toBe(true);
  });
});
