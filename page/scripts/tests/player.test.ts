// The listening player against a stand-in audio context: both sources on
// one start time, looping at the shorter clip, the position kept across
// pause and reload, the crossfade and the polarity flip on the gains.
import { describe, expect, it } from 'vitest';
import { createPlayer, type ClipBuffer, type ContextLike } from '../quaverly_features/player';

class FakeGain {
  gain = { value: 1 };
  connectedTo: unknown = null;
  connect(node: unknown) {
    this.connectedTo = node;
    return node;
  }
}

class FakeSource {
  buffer: unknown = null;
  loop = false;
  loopStart = 0;
  loopEnd = 0;
  output: unknown = null;
  started: [number, number] | null = null;
  stopped = false;
  connect(node: unknown) {
    this.output = node;
    return node;
  }
  disconnect() {
    this.output = null;
  }
  start(when: number, offset: number) {
    this.started = [when, offset];
  }
  stop() {
    this.stopped = true;
  }
}

class FakeContext implements ContextLike {
  currentTime = 0;
  destination = { name: 'speakers' };
  gains: FakeGain[] = [];
  sources: FakeSource[] = [];
  createGain() {
    const g = new FakeGain();
    this.gains.push(g);
    return g;
  }
  createBufferSource() {
    const s = new FakeSource();
    this.sources.push(s);
    return s;
  }
  async resume() {}
  // The two sources of the latest start.
  get playing(): FakeSource[] {
    return this.sources.slice(-2).filter((s) => !s.stopped);
  }
}

// Clip durations by key; a missing key has no clip, "broken" fails to decode.
function setUp(durations: Record<string, number | 'broken'>) {
  const context = new FakeContext();
  let contexts = 0;
  const frames: (() => void)[] = [];
  const drawn: number[] = [];
  // Keys whose decoding waits until release().
  const held = new Set<string>();
  const pending: (() => void)[] = [];
  const player = createPlayer({
    clipUrl: async (key) => (key in durations ? `blob:${key}` : ''),
    decode: (url) => {
      const key = url.slice(5);
      const d = durations[key];
      if (d === 'broken') return Promise.reject(new Error('EncodingError'));
      const clip: ClipBuffer = Object.assign({ duration: d }, { name: url });
      if (held.has(key)) return new Promise((resolve) => pending.push(() => resolve(clip)));
      return Promise.resolve(clip);
    },
    createContext: () => {
      contexts++;
      return context;
    },
    frame: (step) => frames.push(step),
    cancelFrame: () => {
      frames.length = 0;
    },
    drawWaveform: (ratio) => drawn.push(ratio),
  });
  const nextFrame = () => frames.splice(0).forEach((f) => f());
  return {
    player,
    context,
    contexts: () => contexts,
    drawn,
    nextFrame,
    hold: (...keys: string[]) => keys.forEach((k) => held.add(k)),
    release: () => pending.splice(0).forEach((f) => f()),
  };
}

describe('the listening player', () => {
  it('starts both clips together, 50 ms ahead, looping at the shorter length, each through its own gain', async () => {
    const s = setUp({ a: 12, b_transposed: 10 });
    expect(await s.player.playerLoad('a', 'b_transposed')).toBe(true);
    expect(s.contexts()).toBe(0); // no audio context until playback starts
    s.context.currentTime = 3;
    expect(s.player.playerPlay()).toBe(true);
    const [a, b] = s.context.sources;
    expect(a.started).toEqual([3.05, 0]);
    expect(b.started).toEqual(a.started);
    for (const source of [a, b]) {
      expect([source.loop, source.loopStart, source.loopEnd]).toEqual([true, 0, 10]);
    }
    expect((a.buffer as { name: string }).name).toBe('blob:a');
    expect((b.buffer as { name: string }).name).toBe('blob:b_transposed');
    const [gainA, gainB] = s.context.gains;
    expect([a.output, b.output]).toEqual([gainA, gainB]);
    expect([gainA.connectedTo, gainB.connectedTo]).toEqual([s.context.destination, s.context.destination]);
    expect(s.player.playerPlay()).toBe(true);
    expect(s.context.sources).toHaveLength(2); // a second press starts nothing more
  });

  it('keeps its place across pause, resumes from it, wraps at the loop and goes back to 0 on stop', async () => {
    const s = setUp({ a: 12, b: 10 });
    await s.player.playerLoad('a', 'b');
    s.context.currentTime = 1;
    s.player.playerPlay();
    s.context.currentTime = 4.05; // 3 s after the scheduled start
    s.player.playerPause();
    expect(s.context.sources.every((x) => x.stopped)).toBe(true);
    expect(s.drawn.at(-1)).toBeCloseTo(0.3);

    s.context.currentTime = 20;
    s.player.playerPlay();
    expect(s.context.playing.map((x) => x.started)).toEqual([
      [20.05, 3],
      [20.05, 3],
    ]);
    s.context.currentTime = 20.05 + 13; // 3 + 13 = 16, past the 10 s loop
    s.player.playerPause();
    s.player.playerPlay();
    expect(s.context.playing[0].started![1]).toBeCloseTo(6);

    s.player.playerStop();
    expect(s.drawn.at(-1)).toBe(0);
    s.player.playerPlay();
    expect(s.context.playing[0].started![1]).toBe(0);
  });

  it('moves the playhead every frame while playing, and not after a pause', async () => {
    const s = setUp({ a: 10, b: 10 });
    await s.player.playerLoad('a', 'b');
    s.player.playerPlay();
    s.context.currentTime = 2.55;
    s.nextFrame();
    expect(s.drawn.at(-1)).toBeCloseTo(0.25);
    s.context.currentTime = 5.05;
    s.nextFrame();
    expect(s.drawn.at(-1)).toBeCloseTo(0.5);
    s.player.playerPause();
    const count = s.drawn.length;
    s.nextFrame();
    expect(s.drawn).toHaveLength(count);
  });

  it('sets the crossfade on the gains and flips only B for the null test', async () => {
    const s = setUp({ a: 10, b: 10 });
    await s.player.playerLoad('a', 'b');
    s.player.playerSetMix(25); // before the context exists
    s.player.playerPlay();
    const [gainA, gainB] = s.context.gains;
    const gains = () => [gainA.gain.value, gainB.gain.value];
    expect(gains()[0]).toBeCloseTo(Math.cos(Math.PI / 8));
    expect(gains()[1]).toBeCloseTo(Math.sin(Math.PI / 8));
    s.player.playerSetMix(50);
    s.player.playerSetInverted(true);
    expect(gains()[0]).toBeCloseTo(Math.SQRT1_2);
    expect(gains()[1]).toBeCloseTo(-Math.SQRT1_2);
    s.player.playerSetMix(100); // the flip survives a new mix
    expect(gains()[0]).toBeCloseTo(0);
    expect(gains()[1]).toBeCloseTo(-1);
    s.player.playerSetInverted(false);
    expect(gains()[1]).toBeCloseTo(1);
  });

  it.each([
    ['a missing clip', { a: 10 }],
    ['an undecodable clip', { a: 10, b: 'broken' as const }],
  ])('with %s it stays silent', async (_, durations) => {
    const s = setUp(durations);
    expect(await s.player.playerLoad('a', 'b')).toBe(false);
    expect(s.player.playerPlay()).toBe(false);
    expect(s.context.sources).toHaveLength(0);
  });

  it('reloading while playing carries on from the same place in the new clips', async () => {
    const s = setUp({ a: 12, b_transposed: 12, a_mid: 8, b_mid: 9 });
    await s.player.playerLoad('a', 'b_transposed');
    s.player.playerPlay();
    s.context.currentTime = 10.05; // 10 s in
    expect(await s.player.playerLoad('a_mid', 'b_mid')).toBe(true);
    const [oldA, oldB, newA, newB] = s.context.sources;
    expect(oldA.stopped && oldB.stopped).toBe(true);
    expect(newA.started![1]).toBeCloseTo(2); // 10 mod the new 8 s
    expect(newB.started).toEqual(newA.started);
    expect(newA.loopEnd).toBe(8);
  });

  it('a reload after a pause or stop does not start playback, nor does one whose clips fail', async () => {
    const s = setUp({ a: 10, b: 10, b_transposed: 'broken' });
    await s.player.playerLoad('a', 'b');
    for (const halt of [s.player.playerPause, s.player.playerStop]) {
      s.player.playerPlay();
      halt();
      await s.player.playerLoad('a', 'b');
      expect(s.context.sources.filter((x) => !x.stopped)).toHaveLength(0);
    }

    s.player.playerPlay();
    expect(await s.player.playerLoad('a', 'b_transposed')).toBe(false);
    expect(s.context.sources.filter((x) => !x.stopped)).toHaveLength(0);
    await s.player.playerLoad('a', 'b');
    expect(s.context.sources.filter((x) => !x.stopped)).toHaveLength(0);
  });

  it('an overtaken load answers false and leaves the newer clips in place', async () => {
    const s = setUp({ a: 10, b: 10, a_mid: 6, b_mid: 6 });
    s.hold('a', 'b');
    const older = s.player.playerLoad('a', 'b');
    const newer = s.player.playerLoad('a_mid', 'b_mid');
    expect(await newer).toBe(true);
    s.release();
    expect(await older).toBe(false);
    s.player.playerPlay();
    expect(s.context.sources[0].loopEnd).toBe(6);
  });
});
