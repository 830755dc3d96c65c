// The listening player: the matching passage of both tracks as two looping
// sources started together on one audio clock, so they stay sample-aligned,
// with an equal-power crossfade and a polarity flip of track B.

export const START_AHEAD_SECS = 0.05;
const CLIP_RATE = 22_050;

// Equal power: the two gains' squares always add up to 1, so the blend is
// as loud as either track alone.
export function mixGains(pct: number): { a: number; b: number } {
  const share = Number.isNaN(pct) ? 0.5 : Math.min(1, Math.max(0, pct / 100));
  const t = (share * Math.PI) / 2;
  return { a: Math.cos(t), b: Math.sin(t) };
}

export interface ClipBuffer {
  readonly duration: number;
}

export interface GainLike {
  gain: { value: number };
  connect(destination: unknown): unknown;
}

export interface SourceLike {
  buffer: unknown;
  loop: boolean;
  loopStart: number;
  loopEnd: number;
  connect(destination: unknown): unknown;
  disconnect(): void;
  start(when: number, offset: number): void;
  stop(): void;
}

export interface ContextLike {
  readonly currentTime: number;
  readonly destination: unknown;
  createGain(): GainLike;
  createBufferSource(): SourceLike;
  resume(): Promise<void>;
}

export interface PlayerHost {
  clipUrl(key: string): Promise<string>;
  decode(url: string): Promise<ClipBuffer>;
  createContext(): ContextLike;
  frame(step: () => void): number;
  cancelFrame(id: number): void;
  drawWaveform(playheadRatio: number): void;
}

export interface Player {
  playerLoad(keyA: string, keyB: string): Promise<boolean>;
  playerPlay(): boolean;
  playerPause(): void;
  playerStop(): void;
  playerSetMix(pct: number): void;
  playerSetInverted(on: boolean): void;
}

export function createPlayer(host: PlayerHost): Player {
  let context: ContextLike | null = null;
  let gains: { a: GainLike; b: GainLike } | null = null;
  let clipA: ClipBuffer | null = null;
  let clipB: ClipBuffer | null = null;
  let length = 0;
  let sources: SourceLike[] = [];
  // While sounding: the clock time the sources start and the offset they
  // start from; otherwise `offset` is where playback stands.
  let startedAt = 0;
  let offset = 0;
  let sounding = false;
  // What the listener asked for; a reload of the clips honours it.
  let wanted = false;
  let mix = mixGains(50);
  let inverted = false;
  let loads = 0;
  let frameId = 0;

  const position = () => {
    if (!sounding || !context || length <= 0) return offset;
    return (offset + Math.max(0, context.currentTime - startedAt)) % length;
  };

  const draw = (at: number) => host.drawWaveform(length > 0 ? at / length : 0);

  const applyGains = () => {
    if (!gains) return;
    gains.a.gain.value = mix.a;
    gains.b.gain.value = inverted ? -mix.b : mix.b;
  };

  const ensureContext = (): ContextLike => {
    if (!context) {
      context = host.createContext();
      gains = { a: context.createGain(), b: context.createGain() };
      gains.a.connect(context.destination);
      gains.b.connect(context.destination);
      applyGains();
    }
    return context;
  };

  const tick = () => {
    if (!sounding) return;
    draw(position());
    frameId = host.frame(tick);
  };

  // False when the page cannot make sound (no audio context).
  const start = (): boolean => {
    let ctx: ContextLike;
    try {
      ctx = ensureContext();
    } catch {
      wanted = false;
      return false;
    }
    ctx.resume().catch(() => undefined);
    const when = ctx.currentTime + START_AHEAD_SECS;
    sources = [
      [clipA, gains!.a],
      [clipB, gains!.b],
    ].map(([clip, gain]) => {
      const source = ctx.createBufferSource();
      source.buffer = clip;
      source.loop = true;
      source.loopStart = 0;
      source.loopEnd = length;
      source.connect(gain);
      source.start(when, offset);
      return source;
    });
    startedAt = when;
    sounding = true;
    frameId = host.frame(tick);
    return true;
  };

  // Silences the sources and keeps the position.
  const halt = () => {
    if (!sounding) return;
    offset = position();
    sounding = false;
    host.cancelFrame(frameId);
    for (const source of sources) {
      try {
        source.stop();
      } catch {
        // Already stopped.
      }
      source.disconnect();
    }
    sources = [];
  };

  const decodeClip = async (key: string): Promise<ClipBuffer | null> => {
    try {
      const url = await host.clipUrl(key);
      return url ? await host.decode(url) : null;
    } catch {
      return null;
    }
  };

  return {
    async playerLoad(keyA, keyB) {
      const run = ++loads;
      const [a, b] = await Promise.all([decodeClip(keyA), decodeClip(keyB)]);
      // A newer load owns the player now.
      if (run !== loads) return false;
      halt();
      const at = offset;
      clipA = a;
      clipB = b;
      length = a && b ? Math.min(a.duration, b.duration) : 0;
      offset = length > 0 ? at % length : 0;
      if (length <= 0) wanted = false;
      else if (wanted) start();
      return length > 0;
    },
    playerPlay() {
      if (sounding) return true;
      if (length <= 0) return false;
      wanted = true;
      return start();
    },
    playerPause() {
      wanted = false;
      halt();
      draw(offset);
    },
    playerStop() {
      wanted = false;
      halt();
      offset = 0;
      draw(0);
    },
    playerSetMix(pct) {
      mix = mixGains(pct);
      applyGains();
    },
    playerSetInverted(on) {
      inverted = on === true;
      applyGains();
    },
  };
}

// The browser's side: clips fetched from their blob addresses and decoded
// at the clips' own rate (no resampling, so the two stay sample for sample),
// played on one AudioContext made when playback first starts.
export function pagePlayerHost(
  clipUrl: (key: string) => Promise<string>,
  drawWaveform: (playheadRatio: number) => void,
): PlayerHost {
  let decoder: OfflineAudioContext | null = null;
  return {
    clipUrl,
    decode: async (url) => {
      const bytes = await (await fetch(url)).arrayBuffer();
      decoder ??= new OfflineAudioContext(1, 1, CLIP_RATE);
      return decoder.decodeAudioData(bytes);
    },
    createContext: () => new AudioContext() as unknown as ContextLike,
    frame: (step) => requestAnimationFrame(step),
    cancelFrame: (id) => cancelAnimationFrame(id),
    drawWaveform,
  };
}
