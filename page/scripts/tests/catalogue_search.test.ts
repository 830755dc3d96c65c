// The catalogue search against stand-ins for the browser (decoder, offline
// audio graph, network) and the account: what is refused before anything is
// sent, what is sent, and every failure the service can give.
import { describe, expect, it, vi } from 'vitest';
import { createAccount } from '../quaverly_account/account';
import {
  CatalogueError,
  NOT_AUDIO,
  SIGN_IN_NEEDED,
  TOO_SHORT,
  UNREACHABLE,
  createCatalogue,
  toPcm16,
  type AnswerLike,
  type CatalogueEnv,
} from '../quaverly_account/catalogue';
import { serviceBase, serviceSettings } from '../quaverly_account/settings';

interface Sent {
  address: string;
  init: { method: string; headers: Record<string, string>; body: ArrayBuffer };
}

// A decoded song of the given length; the offline graph renders `samples`
// (repeated) into however many frames it was made for.
function fakeBrowser(opts: {
  duration?: number;
  samples?: number[];
  undecodable?: boolean;
  answer?: AnswerLike | 'offline';
  token?: string | null;
}) {
  const sent: Sent[] = [];
  const contexts: { channels: number; frames: number; rate: number; source: unknown; started: boolean }[] = [];
  const decoded = { duration: opts.duration ?? 60 };
  const env: CatalogueEnv = {
    token: async () => (opts.token === undefined ? 'tok-1' : opts.token),
    base: () => 'https://service.test/',
    decode: vi.fn(async () => {
      if (opts.undecodable) throw new DOMException('bad', 'EncodingError');
      return decoded;
    }),
    offlineContext: (channels, frames, rate) => {
      const record = { channels, frames, rate, source: null as unknown, started: false };
      contexts.push(record);
      const destination = { node: 'destination' };
      return {
        destination,
        createBufferSource() {
          const node = {
            buffer: null as unknown,
            connect(to: unknown) {
              expect(to).toBe(destination);
            },
            start() {
              record.source = node.buffer;
              record.started = true;
            },
          };
          return node as never;
        },
        async startRendering() {
          const out = new Float32Array(frames);
          const pattern = opts.samples ?? [0];
          for (let i = 0; i < Math.min(frames, pattern.length); i++) out[i] = pattern[i];
          return { getChannelData: (channel: number) => (channel === 0 ? out : new Float32Array(0)) };
        },
      };
    },
    fetch: vi.fn(async (address: string, init: Sent['init']) => {
      sent.push({ address, init });
      if (opts.answer === 'offline') throw new TypeError('Failed to fetch');
      return opts.answer ?? answer(200, '{"songs":[],"searched":7}');
    }),
  };
  return { env, sent, contexts, decoded };
}

const answer = (status: number, body: string): AnswerLike => ({
  ok: status >= 200 && status < 300,
  status,
  text: async () => body,
});

const song = () => new Blob([new Uint8Array([1, 2, 3])]);

async function failure(promise: Promise<unknown>): Promise<{ message: string; code: unknown }> {
  const error = await promise.then(
    () => null,
    (e: unknown) => e,
  );
  expect(error).toBeInstanceOf(CatalogueError);
  const { message, code } = error as CatalogueError;
  return { message, code };
}

describe('toPcm16', () => {
  it.each([
    [0, 0],
    [1, 32_767],
    [-1, -32_767],
    [1.5, 32_767],
    [-1.5, -32_768],
    // Halves go up, on both sides of zero.
    [0.5, 16_384],
    [-0.5, -16_383],
    [1 / 32_767, 1],
    [-1.4 / 32_767, -1],
    [NaN, 0],
  ])('writes %d as %d, little-endian', (x, expected) => {
    const bytes = toPcm16(Float32Array.of(x));
    expect(bytes.byteLength).toBe(2);
    expect(new DataView(bytes).getInt16(0, true)).toBe(expected);
  });
});

describe('search', () => {
  it('needs an account token, and reads nothing without one', async () => {
    const browser = fakeBrowser({ token: null });
    const stages: string[] = [];
    const got = await failure(createCatalogue(browser.env).search(song(), 'T', (s) => stages.push(s), 'A'));
    expect(got).toEqual({ message: SIGN_IN_NEEDED, code: 'SIGN_IN' });
    expect(stages).toEqual([]);
    expect(browser.env.decode).not.toHaveBeenCalled();
    expect(browser.sent).toEqual([]);
  });

  it.each([
    ['a 3-second song', { duration: 3 }, TOO_SHORT],
    ['a song just under 5 seconds', { duration: 4.999 }, TOO_SHORT],
    ['a file that does not decode', { undecodable: true }, NOT_AUDIO],
  ])('refuses %s before anything is sent', async (_, opts, message) => {
    const browser = fakeBrowser(opts);
    const stages: string[] = [];
    const got = await failure(createCatalogue(browser.env).search(song(), 'T', (s) => stages.push(s), ''));
    expect(got).toEqual({ message, code: undefined });
    expect(stages).toEqual(['Reading your song']);
    expect(browser.sent).toEqual([]);
  });

  it('sends at most 20 minutes of 16 kHz mono 16-bit audio with the title and artist', async () => {
    const browser = fakeBrowser({ duration: 30 * 60, samples: [0.5, -1, 2] });
    const stages: string[] = [];
    const found = await createCatalogue(browser.env).search(
      song(),
      'My Song & "Co"',
      (s) => {
        stages.push(s);
        throw new Error('a broken stage line is ignored');
      },
      'The Artist',
    );
    expect(found).toEqual({ songs: [], searched: 7 });
    expect(stages).toEqual(['Reading your song', 'Searching the catalogue']);

    expect(browser.contexts).toHaveLength(1);
    const context = browser.contexts[0];
    expect([context.channels, context.frames, context.rate]).toEqual([1, 19_200_000, 16_000]);
    expect(context.source).toBe(browser.decoded);
    expect(context.started).toBe(true);

    expect(browser.sent).toHaveLength(1);
    const { address, init } = browser.sent[0];
    const url = new URL(address);
    expect(url.origin + url.pathname).toBe('https://service.test/v1/catalogue/search');
    expect(url.search).toBe('?own=My%20Song%20%26%20%22Co%22&own_artist=The%20Artist&limit=500');
    expect(init.method).toBe('POST');
    expect(init.headers).toEqual({ authorization: 'Bearer tok-1', 'content-type': 'application/octet-stream' });
    expect(init.body.byteLength).toBe(38_400_000);
    const view = new DataView(init.body);
    expect([0, 1, 2, 3].map((i) => view.getInt16(i * 2, true))).toEqual([16_384, -32_767, 32_767, 0]);
  });

  it.each([
    [5, 80_000],
    [61.23456, 979_752],
  ])('renders floor(seconds × 16,000) samples of a %d-second song', async (duration, frames) => {
    const browser = fakeBrowser({ duration });
    await createCatalogue(browser.env).search(song(), null, null, null);
    expect(browser.contexts[0].frames).toBe(frames);
    expect(browser.sent[0].init.body.byteLength).toBe(frames * 2);
    expect(new URL(browser.sent[0].address).search).toBe('?own=&own_artist=&limit=500');
  });

  it.each([
    ['offline', 'offline' as const, UNREACHABLE, undefined],
    ['refused with a text and code', answer(402, '{"error":"Your plan has no searches left.","code":"QUOTA"}'), 'Your plan has no searches left.', 'QUOTA'],
    ['refused with an unreadable body', answer(502, '<html>bad gateway'), "The search didn't finish (502). Nothing was used.", undefined],
    ['refused with an empty error', answer(401, '{"error":"","code":"SIGN_IN"}'), "The search didn't finish (401). Nothing was used.", 'SIGN_IN'],
  ])('fails when the service is %s', async (_, reply, message, code) => {
    const browser = fakeBrowser({ answer: reply });
    expect(await failure(createCatalogue(browser.env).search(song(), 'T', null, 'A'))).toEqual({ message, code });
  });

  it('returns a successful answer as the service sent it', async () => {
    const body = { songs: [{ title: 'X', distance: 1.5, extra: true }], searched: 12_345, more: 'kept' };
    const browser = fakeBrowser({ answer: answer(200, JSON.stringify(body)) });
    expect(await createCatalogue(browser.env).search(song(), 'T', null, '')).toEqual(body);
  });
});

describe('account stand-in', () => {
  it('is signed out without a token, and signing out forgets the token and tells listeners', async () => {
    expect(await createAccount().init()).toEqual({ signedIn: false, email: '' });
    expect(await createAccount().token()).toBeNull();

    const account = createAccount({ token: 'tok', email: 'me@example.test' });
    expect(await account.init()).toEqual({ signedIn: true, email: 'me@example.test' });
    const heard: unknown[] = [];
    account.onChange(() => {
      throw new Error('a broken listener');
    });
    account.onChange((state) => heard.push(state));
    await account.signOut();
    expect(heard).toEqual([{ signedIn: false, email: '' }]);
    expect(account.state()).toEqual({ signedIn: false, email: '' });
    expect(await account.token()).toBeNull();
  });

  it.each([
    ['localhost', undefined, serviceSettings.staging],
    ['127.0.0.1', undefined, serviceSettings.staging],
    ['quaverly.app', 'staging', serviceSettings.staging],
    ['quaverly.app', undefined, serviceSettings.production],
    ['localhost.example', 'production', serviceSettings.production],
  ])('on %s with selector %s talks to %s', (host, selector, base) => {
    expect(serviceBase(host, selector)).toBe(base);
  });

  it('searches with the account token', async () => {
    const browser = fakeBrowser({});
    const account = createAccount({ token: 'tok-from-account' });
    await createCatalogue({ ...browser.env, token: () => account.token() }).search(song(), 'T', null, '');
    expect(browser.sent[0].init.headers.authorization).toBe('Bearer tok-from-account');
    await account.signOut();
    const got = await failure(createCatalogue({ ...browser.env, token: () => account.token() }).search(song(), 'T', null, ''));
    expect(got.code).toBe('SIGN_IN');
  });
});
