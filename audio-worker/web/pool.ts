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

// Spreads jobs over the helpers, one in flight per helper. `send(h, job)`
// posts job `job` to helper h and resolves with its answer (rejecting when
// the helper died); `accept(job, answer)` keeps a result and says whether it
// was one. A helper without a result for its job is broken and gets no more;
// `finished(done)` follows every answer. Jobs that end without a result are
// returned for the caller to run itself.
export async function spreadJobs(
  helpers: number,
  jobs: number,
  send: (helper: number, job: number) => Promise<unknown>,
  accept: (job: number, answer: unknown) => boolean,
  finished: (done: number) => void,
): Promise<number[]> {
  const hasResult = new Array<boolean>(jobs).fill(false);
  let next = 0;
  let done = 0;
  const runHelper = async (h: number, first: number) => {
    let job = first;
    for (;;) {
      let ok = false;
      try {
        ok = accept(job, await send(h, job));
      } catch {
        ok = false;
      }
      hasResult[job] = ok;
      done++;
      finished(done);
      if (!ok || next >= jobs) return;
      job = next++;
    }
  };
  const running: Promise<void>[] = [];
  for (let h = 0; h < helpers && next < jobs; h++) running.push(runHelper(h, next++));
  await Promise.all(running);
  const missing: number[] = [];
  hasResult.forEach((ok, job) => {
    if (!ok) missing.push(job);
  });
  return missing;
}
