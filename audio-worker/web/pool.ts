// The engine worker's helpers: workers running the same module, created for
// one comparison. One wait primitive serves every request: post, then wait
// for the helper's next answer, failing if the helper dies first.

// What the engine worker needs of a worker it created.
export interface HelperPort {
  postMessage(message: unknown, transfer?: Transferable[]): void;
  onmessage: ((event: { data: unknown }) => void) | null;
  onerror: ((event: HelperErrorEvent) => void) | null;
  terminate(): void;
}

export interface HelperErrorEvent {
  type?: string;
  message?: string;
  preventDefault?: () => void;
}

export type Warn = (text: string) => void;

export function helperFailureText(event: HelperErrorEvent): string {
  const what = event.message ? event.message : `helper worker ${event.type ?? 'error'}`;
  return `Quaverly helper failed, its work runs in the engine worker: ${what}`;
}

export class HelperFailed extends Error {}

export class Helper {
  private answers: unknown[] = [];
  private waiter: { resolve: (answer: unknown) => void; reject: (error: Error) => void } | null = null;
  private failed = false;

  constructor(
    private readonly port: HelperPort,
    warn: Warn,
  ) {
    port.onmessage = (event) => {
      if (this.failed) return;
      const waiter = this.waiter;
      if (waiter) {
        this.waiter = null;
        waiter.resolve(event.data);
      } else {
        this.answers.push(event.data);
      }
    };
    port.onerror = (event) => {
      event.preventDefault?.();
      if (this.failed) return;
      warn(helperFailureText(event));
      this.failed = true;
      const waiter = this.waiter;
      this.waiter = null;
      waiter?.reject(new HelperFailed());
    };
  }

  // The next answer; fails once the helper has died.
  wait(): Promise<unknown> {
    if (this.failed) return Promise.reject(new HelperFailed());
    const queued = this.answers.shift();
    if (queued !== undefined) return Promise.resolve(queued);
    return new Promise((resolve, reject) => {
      this.waiter = { resolve, reject };
    });
  }

  request(message: unknown, transfer: Transferable[] = []): Promise<unknown> {
    if (this.failed) return Promise.reject(new HelperFailed());
    try {
      this.port.postMessage(message, transfer);
    } catch {
      this.failed = true;
      return Promise.reject(new HelperFailed());
    }
    return this.wait();
  }

  terminate(): void {
    this.failed = true;
    this.port.terminate();
  }
}

// n = logical processors - 1, within 0..4; below 2, none.
export function helperCount(logicalProcessors: number | undefined): number {
  if (!logicalProcessors || !Number.isFinite(logicalProcessors)) return 0;
  const n = Math.min(4, Math.max(0, Math.floor(logicalProcessors) - 1));
  return n < 2 ? 0 : n;
}

// Creates the helpers and starts waiting for each one's "ready" at once.
export function startHelpers(
  count: number,
  create: () => HelperPort,
  warn: Warn,
): { helper: Helper; ready: Promise<unknown> }[] {
  const started: { helper: Helper; ready: Promise<unknown> }[] = [];
  for (let i = 0; i < count; i++) {
    let port: HelperPort;
    try {
      port = create();
    } catch {
      break;
    }
    const helper = new Helper(port, warn);
    const ready = helper.wait();
    ready.catch(() => undefined);
    started.push({ helper, ready });
  }
  if (started.length < 2) {
    started.forEach((s) => s.helper.terminate());
    return [];
  }
  return started;
}

// The helpers whose "ready" arrived; the others are terminated.
export async function readyHelpers(started: { helper: Helper; ready: Promise<unknown> }[]): Promise<Helper[]> {
  const settled = await Promise.allSettled(started.map((s) => s.ready));
  const ready: Helper[] = [];
  settled.forEach((outcome, i) => {
    if (outcome.status === 'fulfilled') ready.push(started[i].helper);
    else started[i].helper.terminate();
  });
  return ready;
}

// A request's end: its helper's answer, or lost (the helper died, or no
// helper was left to take it).
export type Settled = { id: number; helper: number; answer: unknown } | { id: number; helper: number | null; lost: true };

// Hands requests to idle helpers, one in flight per helper, in the order
// they came; their answers come back in the order they arrive. A helper that
// died, or was retired for a wrong answer, gets no more; once none is left,
// the requests still waiting are lost.
export class HelperQueue {
  private readonly waiting: { id: number; message: unknown; transfer: Transferable[] }[] = [];
  private idle: number[];
  private readonly live: Set<number>;
  private readonly settled: Settled[] = [];
  private inFlight = 0;
  private wake: (() => void) | null = null;

  constructor(private readonly helpers: Helper[]) {
    this.idle = helpers.map((_, i) => i);
    this.live = new Set(this.idle);
  }

  // `transfer`: buffers of the message that move to the helper.
  add(id: number, message: unknown, transfer: Transferable[] = []): void {
    this.waiting.push({ id, message, transfer });
  }

  // Posts waiting requests to the idle helpers.
  pump(): void {
    while (this.waiting.length > 0 && this.idle.length > 0) {
      const h = this.idle.shift()!;
      const { id, message, transfer } = this.waiting.shift()!;
      this.inFlight++;
      this.helpers[h].request(message, transfer).then(
        (answer) => this.settle({ id, helper: h, answer }),
        () => {
          this.live.delete(h);
          this.settle({ id, helper: h, lost: true });
        },
      );
    }
    if (this.live.size === 0) {
      for (const { id } of this.waiting.splice(0)) this.settled.push({ id, helper: null, lost: true });
    }
  }

  // A helper that answered nonsense gets no more.
  retire(helper: number): void {
    this.live.delete(helper);
    this.idle = this.idle.filter((h) => h !== helper);
  }

  // The next request to end.
  async next(): Promise<Settled> {
    while (this.settled.length === 0) {
      if (this.inFlight === 0) throw new Error('Quaverly: no request is out to wait for.');
      await new Promise<void>((resolve) => {
        this.wake = resolve;
      });
    }
    return this.settled.shift()!;
  }

  private settle(settled: Settled): void {
    this.inFlight--;
    if (settled.helper !== null && this.live.has(settled.helper)) this.idle.push(settled.helper);
    this.settled.push(settled);
    const wake = this.wake;
    this.wake = null;
    wake?.();
  }
}
