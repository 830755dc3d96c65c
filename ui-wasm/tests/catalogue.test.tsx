// The catalogue check against a fake account, search service, store
// resolver and engine client: the title taken from the file name, the list
// and its paging, the close checks one after another under the run number,
// the account line, and compare in full.
import { cleanup, fireEvent, render, screen, waitFor } from '@solidjs/testing-library';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, type Deferred } from './deferred';
import type { AccountGlobal, QuaverlyGlobal } from '../service';
import type { PreviewMatch, Resolved } from '../song_link';

// Store songs whose preview the fake store lacks.
const store = vi.hoisted(() => ({ missing: new Set<string>(), asked: [] as string[] }));

vi.mock('../song_link', async (original) => ({
  ...(await original<typeof import('../song_link')>()),
  resolveSong: vi.fn(async (address: string): Promise<Resolved> => {
    store.asked.push(address);
    const id = /\/song\/(\d+)$/.exec(address)?.[1] ?? '';
    if (store.missing.has(id)) return { ok: false, error: "Apple Music's preview for that song couldn't be found." };
    const match: PreviewMatch = {
      artist: `Store Artist ${id}`,
      title: `Store Title ${id}`,
      album: 'Album',
      artwork: '',
      preview: `https://previews.test/${id}.m4a`,
      store: address,
    };
    return { ok: true, matches: [match] };
  }),
}));

const { CatalogueCheck, closeCheckLine } = await import('../components/catalogue');


let analyses: { request: Record<string, unknown>; answer: Deferred<string> }[];
let searches: { args: unknown[]; stage: (text: string) => void; answer: Deferred<unknown> }[];
let account: AccountGlobal & { signedIn: boolean; email: string };

beforeEach(() => {
  store.missing.clear();
  store.asked = [];
  analyses = [];
  searches = [];
  window.Quaverly = {
    analyse: vi.fn((json: string) => {
      const answer = deferred<string>();
      analyses.push({ request: JSON.parse(json), answer });
      return answer.promise;
    }),
  } as unknown as QuaverlyGlobal;
  window.QuaverlyCatalogue = {
    search: vi.fn((...args: unknown[]) => {
      const answer = deferred<unknown>();
      searches.push({ args, stage: args[2] as (text: string) => void, answer });
      return answer.promise;
    }),
  };
  account = {
    signedIn: true,
    email: 'me@example.test',
    init: vi.fn(async () => undefined),
    state: () => ({ signedIn: account.signedIn, email: account.email }),
    signOut: vi.fn(async () => {
      account.signedIn = false;
    }),
  };
  window.QuaverlyAccount = account;
});

afterEach(() => {
  cleanup();
  delete window.QuaverlyCatalogue;
  delete window.QuaverlyAccount;
});

interface SongShape {
  distance: number;
  alsoBy?: string[];
  id?: string;
}
const songs = (shapes: SongShape[]) =>
  shapes.map((shape, i) => ({
    title: `Song ${i + 1}`,
    artist: `Artist ${i + 1}`,
    album: 'Album',
    id: shape.id ?? `apple:${1000 + i + 1}`,
    distance: shape.distance,
    alsoBy: shape.alsoBy ?? [],
    extra: 'ignored',
  }));

const button = (name: string | RegExp) => screen.getByRole('button', { name }) as HTMLButtonElement;
const titleField = () => screen.getByLabelText('Its title (other recordings of it are left out)') as HTMLInputElement;
const fileInput = () => document.querySelector<HTMLInputElement>('input.catalogue-file-input')!;
const listed = () => [...document.querySelectorAll('.catalogue-song-title')].map((e) => e.textContent);
const closeLines = () =>
  [...document.querySelectorAll('.catalogue-song')].map((li) => li.querySelector('.catalogue-close')?.textContent ?? null);
const more = () => document.querySelector<HTMLButtonElement>('.catalogue-more');
const errorText = () => document.querySelector('.catalogue-error')?.textContent ?? null;

function renderPanel(onCompare = vi.fn()) {
  render(() => <CatalogueCheck onCompareInFull={onCompare} />);
  return onCompare;
}

function chooseSong(name: string, content = 'RIFF') {
  const file = new File([content], name, { type: 'audio/mpeg' });
  fireEvent.change(fileInput(), { target: { files: [file] } });
  return file;
}

// Chooses a song, searches, and answers with these songs.
async function searchAnswered(shapes: SongShape[], searched = 12_345) {
  if (!document.querySelector('.catalogue-file-name')?.textContent) chooseSong('Artist - Mine.mp3');
  fireEvent.click(button('Search the catalogue'));
  const at = searches.length - 1;
  searches[at].answer.resolve({ songs: songs(shapes), searched });
  await waitFor(() => expect(document.querySelector('.catalogue-results')).not.toBeNull());
}

const report = (score: number) =>
  JSON.stringify({
    quaverly_score_pct: score,
    quaverly_verdict_label: 'Strong overlap',
    harmonic: {},
    timbre: {},
    rhythm: {},
    melody: {},
    sample: {},
    track_a_meta: {},
    track_b_meta: {},
  });

describe('choosing the song', () => {
  it.each([
    ['Artist - My Song (Official Video).mp3', 'My Song', 'Artist'],
    ['Just A Title.wav', 'Just A Title', ''],
    ['A - B - C.flac', 'B - C', 'A'],
    ['Band - Tune feat. Guest [HD].m4a', 'Tune', 'Band'],
    ['no extension - here', 'here', 'no extension'],
  ])('%s prefills the title %j and sends the artist %j', async (name, title, artist) => {
    renderPanel();
    expect(button('Search the catalogue').disabled).toBe(true);
    const file = chooseSong(name);
    expect(document.querySelector('.catalogue-file-name')?.textContent).toBe(name);
    expect(titleField().value).toBe(title);

    fireEvent.click(button('Search the catalogue'));
    expect(searches).toHaveLength(1);
    expect(searches[0].args[0]).toBe(file);
    expect(searches[0].args[1]).toBe(title);
    expect(searches[0].args[3]).toBe(artist);
  });

  it('searches with an edited title and shows each stage while the search runs', async () => {
    renderPanel();
    chooseSong('Artist - Old.mp3');
    fireEvent.input(titleField(), { target: { value: 'New title' } });
    fireEvent.click(button('Search the catalogue'));
    expect(searches[0].args[1]).toBe('New title');
    const stage = () => document.querySelector('.catalogue-stage')?.textContent;
    expect(stage()).toBe('Starting… (about half a minute)');
    expect(button('Search the catalogue').disabled).toBe(true);
    searches[0].stage('Searching the catalogue');
    await waitFor(() => expect(stage()).toBe('Searching the catalogue… (about half a minute)'));
    searches[0].answer.resolve({ songs: [], searched: 0 });
    await waitFor(() => expect(stage()).toBeUndefined());
    expect(button('Search the catalogue').disabled).toBe(false);
  });
});

describe('the list', () => {
  it('lists 25 at a time with "Show {n} more", counts written with commas', async () => {
    renderPanel();
    await searchAnswered(Array.from({ length: 60 }, () => ({ distance: 7 })), 1_234_567);
    expect(document.querySelector('.catalogue-results h3')?.textContent).toBe(
      'Potential matches: the 60 closest of 1,234,567 songs',
    );
    expect(listed()).toHaveLength(25);
    expect(more()?.textContent).toBe('Show 25 more');
    expect(more()?.className).toBe('btn btn-secondary catalogue-more');
    fireEvent.click(more()!);
    expect(listed()).toHaveLength(50);
    expect(more()?.textContent).toBe('Show 10 more');
    fireEvent.click(more()!);
    expect(listed()).toEqual(Array.from({ length: 60 }, (_, i) => `Song ${i + 1}`));
    expect(more()).toBeNull();
  });

  it('labels each song by its distance and links to its store page', async () => {
    renderPanel();
    await searchAnswered([{ distance: 2.49 }, { distance: 2.5 }, { distance: 4.5 }, { distance: 5.99 }, { distance: 6.0 }]);
    const badges = [...document.querySelectorAll('.strength-badge')].map((b) => [b.textContent, b.className]);
    expect(badges).toEqual([
      ['Very close', 'strength-badge strength-high'],
      ['Similar', 'strength-badge strength-mid'],
      ['Some likeness', 'strength-badge strength-low'],
      ['Some likeness', 'strength-badge strength-low'],
      ['Distant', 'strength-badge strength-low'],
    ]);
    const link = document.querySelector<HTMLAnchorElement>('.store-link')!;
    expect(link.textContent).toBe('Listen on Apple Music');
    expect(link.href).toMatch(/\/song\/1001$/);
    expect([link.target, link.rel]).toEqual(['_blank', 'noopener']);
  });

  it.each([
    [['P', 'Q', 'R', 'S', 'T', 'U', 'V'], 'Also recorded by P, Q, R, S and others'],
    [['P', 'Q', 'R', 'S'], 'Also recorded by P, Q, R, S'],
    [['P'], 'Also recorded by P'],
    [[], null],
  ])('names other artists %j', async (alsoBy, line) => {
    renderPanel();
    await searchAnswered([{ distance: 7, alsoBy }]);
    expect(document.querySelector('.catalogue-also')?.textContent ?? null).toBe(line);
  });
});

describe('close checks', () => {
  it('compares the songs below 6.0 one after another with their previews', async () => {
    renderPanel();
    await searchAnswered([{ distance: 1 }, { distance: 7 }, { distance: 3 }, { distance: 8 }]);
    expect(document.querySelector('.catalogue-note')?.textContent).toMatch(/^Closest first: songs worth listening/);
    await waitFor(() => expect(analyses).toHaveLength(1));
    expect(closeLines()).toEqual(['Checking closely…', null, 'Close check waiting…', null]);
    const line = document.querySelector('.catalogue-close')!;
    expect(line.getAttribute('role')).toBe('status');
    expect(line.getAttribute('title')).toBe(
      "Your whole song against this song's 30-second Apple Music preview, compared on your device",
    );
    expect(analyses[0].request).toEqual({
      track_a: { type: 'FileUpload', data: { name: 'Artist - Mine.mp3', bytes_b64: btoa('RIFF') } },
      track_b: {
        type: 'WebUrl',
        data: {
          url: 'https://previews.test/1001.m4a',
          label: 'Store Artist 1001 - Store Title 1001 (30-second Apple Music preview)',
        },
      },
      separate_vocals: false,
      vocals_a: null,
      vocals_b: null,
    });

    analyses[0].answer.resolve(report(29.9));
    await waitFor(() => expect(analyses).toHaveLength(2));
    expect((analyses[1].request.track_b as { data: { url: string } }).data.url).toBe('https://previews.test/1003.m4a');
    expect(closeLines()).toEqual(['Close check: nothing found in its preview', null, 'Checking closely…', null]);
    analyses[1].answer.resolve(report(30));
    await waitFor(() =>
      expect(closeLines()).toEqual(['Close check: nothing found in its preview', null, 'Close check: 30%, Strong overlap', null]),
    );
    expect(analyses).toHaveLength(2);
  });

  it('runs none when nothing is below 6.0, and says so', async () => {
    renderPanel();
    await searchAnswered([{ distance: 6 }, { distance: 9.5 }]);
    expect(document.querySelector('.catalogue-note')?.textContent).toBe(
      'Nothing in the catalogue comes close to your song. The nearest are below, closest first, if you want to check them.',
    );
    await new Promise((done) => setTimeout(done, 0));
    expect(closeLines()).toEqual([null, null]);
    expect(analyses).toEqual([]);
  });

  it('checks at most three, and a song without a preview or a failed comparison fails alone', async () => {
    store.missing.add('1001');
    renderPanel();
    await searchAnswered([{ distance: 1 }, { distance: 2 }, { distance: 3 }, { distance: 4 }]);
    await waitFor(() => expect(analyses).toHaveLength(1));
    expect(closeLines()[0]).toBe("Close check: the preview couldn't be compared");
    analyses[0].answer.reject('An analysis is already running.');
    await waitFor(() => expect(analyses).toHaveLength(2));
    analyses[1].answer.resolve(report(71.6));
    await waitFor(() =>
      expect(closeLines()).toEqual([
        "Close check: the preview couldn't be compared",
        "Close check: the preview couldn't be compared",
        'Close check: 72%, Strong overlap',
        null,
      ]),
    );
    expect(store.asked.filter((a) => a.endsWith('/song/1004'))).toEqual([]);
  });

  it('drops a close check of an older search', async () => {
    renderPanel();
    await searchAnswered([{ distance: 1, id: 'apple:77' }]);
    await waitFor(() => expect(analyses).toHaveLength(1));

    await searchAnswered([{ distance: 1, id: 'apple:77' }]);
    await waitFor(() => expect(analyses).toHaveLength(2));
    analyses[0].answer.resolve(report(90));
    await new Promise((done) => setTimeout(done, 0));
    expect(closeLines()).toEqual(['Checking closely…']);

    analyses[1].answer.resolve(report(45));
    await waitFor(() => expect(closeLines()).toEqual(['Close check: 45%, Strong overlap']));
  });

  it.each([
    [{ state: 'waiting' } as const, 'Close check waiting…'],
    [{ state: 'done', score: 29.9, verdict: 'V' } as const, 'Close check: nothing found in its preview'],
    [{ state: 'done', score: 30, verdict: 'V' } as const, 'Close check: 30%, V'],
    [{ state: 'done', score: 88.5, verdict: 'Very strong' } as const, 'Close check: 88%, Very strong'],
  ])('reads %j as %j', (check, line) => {
    expect(closeCheckLine(check)).toBe(line);
  });
});

describe('the account', () => {
  it('shows who is signed in, and signs out', async () => {
    renderPanel();
    await waitFor(() =>
      expect(document.querySelector('.catalogue-account')?.textContent).toBe(
        'Signed in to your Halvik account as me@example.test' + 'Sign out',
      ),
    );
    expect(account.init).toHaveBeenCalledTimes(1);
    fireEvent.click(button('Sign out'));
    await screen.findByRole('heading', { name: 'Sign in or create an Halvik account' });
    expect(account.signOut).toHaveBeenCalledTimes(1);
    expect(document.querySelector('.catalogue-account')).toBeNull();
  });

  it('a search refused for want of an account shows its text and the sign-in card', async () => {
    renderPanel();
    await waitFor(() => expect(document.querySelector('.catalogue-account')).not.toBeNull());
    chooseSong('song.mp3');
    fireEvent.click(button('Search the catalogue'));
    const refusal = Object.assign(new Error('Sign in or create an Halvik account to search the catalogue.'), {
      code: 'SIGN_IN',
    });
    searches[0].answer.reject(refusal);
    await waitFor(() => expect(errorText()).toBe('Sign in or create an Halvik account to search the catalogue.'));
    expect(screen.getByRole('heading', { name: 'Sign in or create an Halvik account' })).toBeTruthy();
    expect(document.querySelector('.catalogue-account')).toBeNull();
    expect(document.querySelector('.catalogue-stage')).toBeNull();
  });

  it('another refusal keeps the account signed in', async () => {
    renderPanel();
    await waitFor(() => expect(document.querySelector('.catalogue-account')).not.toBeNull());
    chooseSong('song.mp3');
    fireEvent.click(button('Search the catalogue'));
    searches[0].answer.reject(Object.assign(new Error("The search didn't finish (500). Nothing was used."), { code: 'X' }));
    await waitFor(() => expect(errorText()).toBe("The search didn't finish (500). Nothing was used."));
    expect(document.querySelector('.catalogue-account')).not.toBeNull();
  });
});

describe('compare in full', () => {
  it('hands both tracks over, or says the preview is missing', async () => {
    const onCompare = renderPanel();
    await searchAnswered([{ distance: 7 }, { distance: 8 }]);
    store.missing.add('1001');
    fireEvent.click(screen.getAllByRole('button', { name: 'Compare in full' })[0]);
    await waitFor(() => expect(errorText()).toBe("Apple Music's preview for that song couldn't be found."));
    expect(onCompare).not.toHaveBeenCalled();

    fireEvent.click(screen.getAllByRole('button', { name: 'Compare in full' })[1]);
    await waitFor(() => expect(onCompare).toHaveBeenCalledTimes(1));
    expect(errorText()).toBeNull();
    expect(onCompare.mock.calls[0]).toEqual([
      { type: 'FileUpload', data: { name: 'Artist - Mine.mp3', bytes_b64: btoa('RIFF') } },
      {
        type: 'WebUrl',
        data: {
          url: 'https://previews.test/1002.m4a',
          label: 'Store Artist 1002 - Store Title 1002 (30-second Apple Music preview)',
        },
      },
    ]);
  });
});

describe('in the application shell', () => {
  it('starts empty after switching away and back, and compare in full fills the compare panel', async () => {
    const { App } = await import('../components/app');
    render(() => <App />);
    fireEvent.click(button('Catalogue check'));
    await searchAnswered([{ distance: 7 }]);
    expect(titleField().value).toBe('Mine');

    fireEvent.click(button('Check a folder'));
    fireEvent.click(button('Catalogue check'));
    expect(document.querySelector('.catalogue-file-name')?.textContent).toBe('');
    expect(titleField().value).toBe('');
    expect(document.querySelector('.catalogue-results')).toBeNull();
    expect(button('Search the catalogue').disabled).toBe(true);
    // The account is read again by the new panel.
    await waitFor(() => expect(account.init).toHaveBeenCalledTimes(2));

    await searchAnswered([{ distance: 7 }]);
    fireEvent.click(button('Compare in full'));
    await waitFor(() => expect(button('Compare two tracks').className).toBe('mode-pill active'));
    const chosen = [...document.querySelectorAll('.selected-track-box')].map((box) => box.textContent ?? '');
    expect(chosen).toHaveLength(2);
    expect(chosen[0]).toContain('Artist - Mine.mp3');
    expect(chosen[1]).toContain('Store Artist 1001 - Store Title 1001 (30-second Apple Music preview)');
    // Handed over, not started.
    expect(analyses).toEqual([]);
    expect(button('Analyse tracks').disabled).toBe(false);
  });
});
