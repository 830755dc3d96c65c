// @vitest-environment node
// Song links and names: the cleaning rules, and resolution against a local
// stand-in for the oEmbed services and the store catalogue.
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { LinkSettings } from '../settings_links';
import {
  ANSWER_UNREADABLE,
  CATALOGUE_UNREACHABLE,
  LINK_UNREADABLE,
  NO_PREVIEW,
  TERM_EMPTY,
  cleanTerm,
  isDirectAudioLink,
  isStorePreview,
  notFound,
  resolveSong,
  searchTerm,
  storeSearchAddress,
  type PreviewMatch,
  type Resolved,
} from '../song_link';

describe('what counts as a direct audio link', () => {
  it.each([
    ['https://files.test/Song.MP3?download=1', true],
    ['http://files.test/a/b/song.opus#t=30', true],
    ['https://files.test/song.flac', true],
    ['https://files.test/song.mp3.html', false],
    ['https://files.test/play?file=song.mp3', false],
    ['song.mp3', false],
  ])('%s: %s', (text, direct) => {
    expect(isDirectAudioLink(text)).toBe(direct);
  });
});

describe('the search term', () => {
  it.each([
    ['Artist - Song (Official Video) [HD]', 'Artist - Song'],
    ['Artist - Song ft. Guest', 'Artist - Song'],
    ['Song FEAT. Guest Star', 'Song'],
    ['Artist - Song Official Music Video', 'Artist - Song'],
    ['Artist - Song Lyrics', 'Artist - Song'],
    ['Artist - Song 4K Remaster', 'Artist - Song'],
    ['“Song” (Live [2019] at Home)', 'Song'],
    ['Artist - Song [Remastered] (Audio)', 'Artist - Song'],
    ["Don't Stop (Official Video)", "Don't Stop"],
    ['(Official Video) [HD]', ''],
  ])('cleans %s to "%s"', (title, term) => {
    expect(cleanTerm(title)).toBe(term);
  });

  it.each([
    ['Song', 'Band - Topic', 'Band Song'],
    ['Band - Song', 'Some Label', 'Band - Song'],
    ['Song by BAND', 'Band', 'Song by BAND'],
    ['Song', '', 'Song'],
  ])('title %s by %s gives %s', (title, author, term) => {
    expect(searchTerm(title, author)).toBe(term);
  });
});

// The stand-in services: each test names its answers by path; every request
// is recorded as path and query.
let server: Server;
let base = '';
type Answers = Record<string, { status?: number; body: unknown }>;
let answers: Answers = {};
let requests: string[] = [];

beforeAll(async () => {
  server = createServer((request, response) => {
    requests.push(request.url ?? '');
    const answer = answers[new URL(request.url ?? '/', 'http://x').pathname];
    response.writeHead(answer?.status ?? (answer ? 200 : 404), { 'content-type': 'application/json' });
    const body = answer?.body ?? '';
    response.end(typeof body === 'string' ? body : JSON.stringify(body));
  });
  await new Promise<void>((done) => server.listen(0, '127.0.0.1', done));
  base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
});
afterAll(() => new Promise<void>((done) => server.close(() => done())));

const settings = (): LinkSettings => ({
  videoOembed: `${base}/video`,
  streamingOembed: `${base}/stream`,
  genericOembed: `${base}/generic`,
  catalogue: `${base}/cat`,
  storeSearchPage: 'https://store.test/search',
  videoHosts: ['video.test', 'v.test'],
  streamingHosts: ['player.stream.test'],
  storeHosts: ['music.store.test', 'shop.store.test'],
  previewHosts: ['previews.test'],
  timeoutMs: 5000,
});

const song = (name: string, extra: Record<string, string> = {}) => ({
  trackName: name,
  artistName: 'Artist',
  collectionName: 'Album',
  artworkUrl100: `https://art.test/${name}.jpg`,
  previewUrl: `https://previews.test/${name}.m4a`,
  trackViewUrl: `https://music.store.test/song/${name}`,
  ...extra,
});
const match = (name: string): PreviewMatch => ({
  artist: 'Artist',
  title: name,
  album: 'Album',
  artwork: `https://art.test/${name}.jpg`,
  preview: `https://previews.test/${name}.m4a`,
  store: `https://music.store.test/song/${name}`,
});

const karaoke = song('Song (Karaoke Version)');
const tribute = song('Song', { artistName: 'Tribute Band' });

const enc = encodeURIComponent;
const searched = (term: string) => `/cat/search?entity=song&limit=10&term=${enc(term)}`;
const found: Answers = { '/cat/search': { body: { results: [song('Song')] } } };

describe('resolving a link or a name', () => {
  it.each<{ what: string; input: string; answers: Answers; requests: string[]; result: Resolved }>([
    {
      what: 'a video link: cleaned title, covers and preview-less results dropped, order kept',
      input: 'https://www.video.test/watch?v=abc&t=4',
      answers: {
        '/video/oembed': { body: { title: 'Artist - Song (Official Video) [HD]', author_name: 'ArtistVEVO' } },
        '/cat/search': {
          body: {
            results: [
              song('Song'),
              song('Song (Karaoke Version)'),
              song('Song', { previewUrl: '' }),
              song('Song', { collectionName: 'Remixes Vol. 2' }),
              song('Song (In the Style of Artist)', { artistName: 'Sing Along' }),
              song('Song Live'),
            ],
          },
        },
      },
      requests: [
        `/video/oembed?format=json&url=${enc('https://www.video.test/watch?v=abc&t=4')}`,
        searched('Artist - Song'),
      ],
      result: { ok: true, matches: [match('Song'), match('Song Live')] },
    },
    {
      what: 'a short video link by a topic channel',
      input: 'https://v.test/abc',
      answers: { '/video/oembed': { body: { title: 'Song', author_name: 'Band - Topic' } }, ...found },
      requests: [`/video/oembed?format=json&url=${enc('https://v.test/abc')}`, searched('Band Song')],
      result: { ok: true, matches: [match('Song')] },
    },
    {
      what: 'a streaming link with a featured guest',
      input: 'https://player.stream.test/track/1',
      answers: { '/stream/oembed': { body: { title: 'Song ft. Guest', author_name: 'Band' } }, ...found },
      requests: [`/stream/oembed?url=${enc('https://player.stream.test/track/1')}`, searched('Band Song')],
      result: { ok: true, matches: [match('Song')] },
    },
    {
      what: 'any other link, through the generic service',
      input: 'https://blog.test/post/9',
      answers: { '/generic/embed': { body: { title: 'Band - Song' } }, ...found },
      requests: [`/generic/embed?url=${enc('https://blog.test/post/9')}`, searched('Band - Song')],
      result: { ok: true, matches: [match('Song')] },
    },
    {
      what: 'a typed name, searched directly',
      input: '  "Band - Song" (live) ',
      answers: found,
      requests: [searched('Band - Song')],
      result: { ok: true, matches: [match('Song')] },
    },
    {
      what: 'a store link naming the song in "i"',
      input: 'https://music.store.test/us/album/name/123?i=456',
      answers: { '/cat/lookup': { body: { results: [song('Song')] } } },
      requests: ['/cat/lookup?id=456&entity=song'],
      result: { ok: true, matches: [match('Song')] },
    },
    {
      what: 'a store song page, kept even when it sounds like a cover',
      input: 'https://shop.store.test/us/song/song-karaoke/789',
      answers: { '/cat/lookup': { body: { results: [song('Song (Karaoke)')] } } },
      requests: ['/cat/lookup?id=789&entity=song'],
      result: { ok: true, matches: [match('Song (Karaoke)')] },
    },
    {
      what: 'a store song without a preview',
      input: 'https://music.store.test/us/song/789',
      answers: { '/cat/lookup': { body: { results: [song('Song', { previewUrl: '' })] } } },
      requests: ['/cat/lookup?id=789&entity=song'],
      result: { ok: false, error: NO_PREVIEW },
    },
    {
      what: 'a store link without a song id, read like any other link',
      input: 'https://music.store.test/us/artist/band/1',
      answers: { '/generic/embed': { body: { title: 'Band' } }, ...found },
      requests: [`/generic/embed?url=${enc('https://music.store.test/us/artist/band/1')}`, searched('Band')],
      result: { ok: true, matches: [match('Song')] },
    },
  ])('$what', async ({ input, answers: given, requests: expected, result }) => {
    answers = given;
    requests = [];
    expect(await resolveSong(input, settings())).toEqual(result);
    expect(requests).toEqual(expected);
  });

  it.each([
    ['the link service fails', 'https://v.test/x', { '/video/oembed': { status: 500, body: '' } }, LINK_UNREADABLE],
    ['the link service has no title', 'https://v.test/x', { '/video/oembed': { body: { author_name: 'A' } } }, LINK_UNREADABLE],
    ['the link service answers nonsense', 'https://v.test/x', { '/video/oembed': { body: '<html>' } }, LINK_UNREADABLE],
    ['the title is all remarks', 'https://v.test/x', { '/video/oembed': { body: { title: '(Live) [HD]' } } }, TERM_EMPTY],
    ['the typed name is all remarks', '(Official Video)', {}, TERM_EMPTY],
    ['the catalogue fails', 'Band Song', { '/cat/search': { status: 503, body: '' } }, CATALOGUE_UNREACHABLE],
    ['the catalogue answers nonsense', 'Band Song', { '/cat/search': { body: 'not json' } }, ANSWER_UNREADABLE],
    ['the catalogue has no results list', 'Band Song', { '/cat/search': { body: { count: 0 } } }, ANSWER_UNREADABLE],
    [
      'every result is a karaoke or tribute version',
      'Band Song',
      { '/cat/search': { body: { results: Array.from({ length: 10 }, (_, i) => (i % 2 ? karaoke : tribute)) } } },
      notFound('Band Song'),
    ],
  ])('when %s', async (_what, input, given, error) => {
    answers = given;
    expect(await resolveSong(input, settings())).toEqual({ ok: false, error });
  });

  it('reports an unreachable catalogue', async () => {
    const closed = createServer();
    await new Promise<void>((done) => closed.listen(0, '127.0.0.1', done));
    const address = `http://127.0.0.1:${(closed.address() as AddressInfo).port}`;
    await new Promise<void>((done) => closed.close(() => done()));
    expect(await resolveSong('Band Song', { ...settings(), catalogue: address })).toEqual({
      ok: false,
      error: CATALOGUE_UNREACHABLE,
    });
  });
});

describe('store previews', () => {
  it.each([
    ['https://previews.test/a.m4a', true],
    ['https://audio.previews.test/a.m4a', true],
    ['https://notpreviews.test/a.m4a', false],
    ['not a link', false],
  ])('%s is a store preview: %s', (url, preview) => {
    expect(isStorePreview(url, settings())).toBe(preview);
  });

  it('searches the store for the song, without the preview note', () => {
    expect(storeSearchAddress('A & B - Song (30-second Apple Music preview)', settings())).toBe(
      'https://store.test/search?term=A%20%26%20B%20-%20Song',
    );
  });
});
