// The catalogue check: one song of the user's, as 16 kHz mono audio with its
// title, goes to the search service, which lists the closest released songs.
// The closest few are then compared on this device with their store
// previews, one after another; any of them can be opened as a full
// two-track comparison.
import { batch, createSignal, For, onCleanup, onMount, Show } from 'solid-js';
import { encodeBase64 } from '../../shared-ts/base64';
import { NOT_AUDIO, UNREACHABLE } from '../../page/scripts/quaverly_account/catalogue';
import { fixed } from '../format';
import type { AudioSource } from '../records';
import { compareTracks } from '../service';
import { STORE_SONG_PAGE } from '../settings_links';
import { cleanTerm, NO_PREVIEW, previewLabel, resolveSong, storeSongId, type PreviewMatch } from '../song_link';
import { AccountSignIn } from './account';
import { isObject } from '../../shared-ts/values';

export interface Song {
  title: string;
  artist: string;
  album: string;
  id: string;
  distance: number;
  alsoBy: string[];
}

export interface Found {
  songs: Song[];
  searched: number;
}

export type CloseCheck =
  | { state: 'waiting' }
  | { state: 'checking' }
  | { state: 'done'; score: number; verdict: string }
  | { state: 'failed' };

const ACCEPT = 'audio/*,.mp3,.m4a,.wav,.flac,.ogg,.opus';
const PAGE_SIZE = 25;
const CLOSE_CHECKS = 3;
// Below this distance a song is worth a closer look.
const CLOSE_DISTANCE = 6.0;
const NOTHING_FOUND_BELOW = 30;

const LEAD =
  'Looks for released songs that sound like yours: other versions of the same song first, then songs that share its harmony, melody or feel. ' +
  "It suggests songs to listen to and compare. It isn't a finding on its own.";
const SENT = 'Your song goes to our search service for this search.';
const NOTE_CLOSE =
  'Closest first: songs worth listening to next to yours, not findings. The top few are compared with your song automatically, against their 30-second previews. Use Compare in full on any of them for the detailed comparison.';
const NOTE_NOTHING =
  'Nothing in the catalogue comes close to your song. The nearest are below, closest first, if you want to check them.';
const CLOSE_TITLE =
  "Your whole song against this song's 30-second Apple Music preview, compared on your device";

// "Artist - Title.mp3": the artist before the first " - ", the cleaned title
// after it; a name without one is all title.
export function splitSongName(fileName: string): { artist: string; title: string } {
  const dot = fileName.lastIndexOf('.');
  const base = dot >= 0 ? fileName.slice(0, dot) : fileName;
  const dash = base.indexOf(' - ');
  const artist = dash >= 0 ? base.slice(0, dash) : '';
  const title = dash >= 0 ? base.slice(dash + 3) : base;
  return { artist, title: cleanTerm(title) };
}

// 12345 → "12,345".
export function groupDigits(n: number): string {
  const whole = Number.isFinite(n) ? Math.trunc(n) : 0;
  return String(whole).replace(/\B(?=(\d{3})+(?!\d))/g, ',');
}

export function strength(distance: number): { text: string; cls: string } {
  if (distance < 2.5) return { text: 'Very close', cls: 'strength-high' };
  if (distance < 4.5) return { text: 'Similar', cls: 'strength-mid' };
  if (distance < CLOSE_DISTANCE) return { text: 'Some likeness', cls: 'strength-low' };
  return { text: 'Distant', cls: 'strength-low' };
}

export function alsoByText(names: readonly string[]): string | null {
  if (names.length === 0) return null;
  return `Also recorded by ${names.slice(0, 4).join(', ')}${names.length > 4 ? ' and others' : ''}`;
}

export function closeCheckLine(check: CloseCheck): string {
  switch (check.state) {
    case 'waiting':
      return 'Close check waiting…';
    case 'checking':
      return 'Checking closely…';
    case 'failed':
      return "Close check: the preview couldn't be compared";
    case 'done':
      return check.score < NOTHING_FOUND_BELOW
        ? 'Close check: nothing found in its preview'
        : `Close check: ${fixed(check.score, 0)}%, ${check.verdict}`;
  }
}

export const storeSongAddress = (id: string): string => `${STORE_SONG_PAGE}/song/${id.replace(/^apple:/, '')}`;

const text = (value: unknown) => (typeof value === 'string' ? value : '');

// Members the page does not know are ignored; a song without a usable
// distance is listed as distant.
export function parseFound(value: unknown): Found {
  const answer = isObject(value) ? value : {};
  const songs = (Array.isArray(answer.songs) ? answer.songs : []).filter(isObject).map(
    (song): Song => ({
      title: text(song.title),
      artist: text(song.artist),
      album: text(song.album),
      id: text(song.id),
      distance: typeof song.distance === 'number' ? song.distance : Number.POSITIVE_INFINITY,
      alsoBy: Array.isArray(song.alsoBy) ? song.alsoBy.filter((name): name is string => typeof name === 'string') : [],
    }),
  );
  const searched = typeof answer.searched === 'number' && answer.searched >= 0 ? answer.searched : 0;
  return { songs, searched };
}

async function fileSource(file: File): Promise<AudioSource> {
  const bytes = new Uint8Array(await file.arrayBuffer());
  return { type: 'FileUpload', data: { name: file.name, bytes_b64: encodeBase64(bytes) } };
}

// The song's store preview, or null when the store has none for it.
async function previewOf(song: Song): Promise<PreviewMatch | null> {
  const address = storeSongAddress(song.id);
  // Without a song id the resolver would ask the generic link service.
  if (!storeSongId(address)) return null;
  const resolved = await resolveSong(address);
  return resolved.ok && resolved.matches[0]?.preview ? resolved.matches[0] : null;
}

const previewSource = (match: PreviewMatch): AudioSource => ({
  type: 'WebUrl',
  data: { url: match.preview, label: previewLabel(match) },
});

async function closeCheck(own: AudioSource, song: Song): Promise<CloseCheck> {
  const match = await previewOf(song);
  if (!match) return { state: 'failed' };
  const outcome = await compareTracks(
    { track_a: own, track_b: previewSource(match), separate_vocals: false, vocals_a: null, vocals_b: null },
    () => undefined,
  );
  return outcome.ok
    ? { state: 'done', score: outcome.value.quaverly_score_pct, verdict: outcome.value.quaverly_verdict_label }
    : { state: 'failed' };
}

const failure = (reason: unknown): { message: string; code: unknown } => {
  if (typeof reason === 'string' && reason) return { message: reason, code: undefined };
  const { message, code } = (reason ?? {}) as { message?: unknown; code?: unknown };
  return { message: typeof message === 'string' && message ? message : UNREACHABLE, code };
};

export function CatalogueCheck(props: { onCompareInFull: (trackA: AudioSource, trackB: AudioSource) => void }) {
  const [song, setSong] = createSignal<File | null>(null);
  const [ownTitle, setOwnTitle] = createSignal('');
  const [ownArtist, setOwnArtist] = createSignal('');
  // null until the account has answered, so the sign-in card does not flash.
  const [signedIn, setSignedIn] = createSignal<boolean | null>(null);
  const [email, setEmail] = createSignal('');
  const [searching, setSearching] = createSignal(false);
  const [stage, setStage] = createSignal<string | null>(null);
  const [error, setError] = createSignal<string | null>(null);
  const [found, setFound] = createSignal<Found | null>(null);
  const [shown, setShown] = createSignal(PAGE_SIZE);
  const [checks, setChecks] = createSignal<Record<string, CloseCheck>>({});

  let fileInput: HTMLInputElement | undefined;
  // Raised by each search; work of an older one writes nothing.
  let run = 0;
  // The panel is rebuilt on every mode switch; the old one's work is dropped.
  let gone = false;
  onCleanup(() => {
    gone = true;
    run++;
  });

  const readAccount = () => {
    const account = window.QuaverlyAccount;
    if (gone || !account) return;
    try {
      const state = account.state();
      batch(() => {
        setSignedIn(state.signedIn === true);
        setEmail(state.email ?? '');
      });
    } catch {
      setSignedIn(false);
    }
  };

  onMount(() => {
    const account = window.QuaverlyAccount;
    if (!account) {
      setSignedIn(false);
      return;
    }
    const off = account.onChange?.(() => readAccount());
    if (off) onCleanup(off);
    void Promise.resolve()
      .then(() => account.init())
      .catch(() => undefined)
      .then(readAccount);
  });

  const signOut = async () => {
    try {
      await window.QuaverlyAccount?.signOut();
    } catch {
      // Signed out on this page whatever the service said.
    }
    if (gone) return;
    batch(() => {
      setSignedIn(false);
      setEmail('');
    });
  };

  const choose = (input: HTMLInputElement) => {
    const file = input.files?.[0];
    if (!file) return;
    const { artist, title } = splitSongName(file.name);
    batch(() => {
      setSong(file);
      setOwnArtist(artist);
      setOwnTitle(title);
    });
  };

  const mark = (id: string, check: CloseCheck) => setChecks((previous) => ({ ...previous, [id]: check }));

  async function runCloseChecks(mine: number, songs: readonly Song[], file: File) {
    const picked = songs.filter((s) => s.distance < CLOSE_DISTANCE).slice(0, CLOSE_CHECKS);
    if (picked.length === 0) return;
    setChecks(Object.fromEntries(picked.map((s) => [s.id, { state: 'waiting' } as CloseCheck])));
    let own: AudioSource | null = null;
    try {
      own = await fileSource(file);
    } catch {
      own = null;
    }
    for (const picks of picked) {
      if (mine !== run) return;
      mark(picks.id, { state: 'checking' });
      const outcome: CloseCheck = own ? await closeCheck(own, picks) : { state: 'failed' };
      if (mine !== run) return;
      mark(picks.id, outcome);
    }
  }

  const search = async () => {
    const file = song();
    if (!file || searching()) return;
    const mine = ++run;
    batch(() => {
      setSearching(true);
      setError(null);
      setFound(null);
      setChecks({});
      setStage('Starting');
    });
    let answer: unknown;
    try {
      const service = window.QuaverlyCatalogue;
      if (!service) throw new Error(UNREACHABLE);
      answer = await service.search(
        file,
        ownTitle(),
        (next) => {
          if (mine === run) setStage(next);
        },
        ownArtist(),
      );
    } catch (reason) {
      if (mine !== run) return;
      const { message, code } = failure(reason);
      batch(() => {
        if (code === 'SIGN_IN') setSignedIn(false);
        setError(message);
        setStage(null);
        setSearching(false);
      });
      return;
    }
    if (mine !== run) return;
    const parsed = parseFound(answer);
    batch(() => {
      setFound(parsed);
      setShown(PAGE_SIZE);
      setChecks({});
      setStage(null);
      setSearching(false);
    });
    void runCloseChecks(mine, parsed.songs, file);
  };

  const compareInFull = async (target: Song) => {
    const file = song();
    if (!file) return;
    setError(null);
    const match = await previewOf(target);
    if (gone) return;
    if (!match) {
      setError(NO_PREVIEW);
      return;
    }
    let own: AudioSource;
    try {
      own = await fileSource(file);
    } catch {
      setError(NOT_AUDIO);
      return;
    }
    if (!gone) props.onCompareInFull(own, previewSource(match));
  };

  const anyClose = (answer: Found) => answer.songs.some((s) => s.distance < CLOSE_DISTANCE);

  return (
    <section class="catalogue-container" aria-label="Catalogue check">
      <div class="card catalogue-card">
        <h2 class="card-title">Catalogue check</h2>
        <p class="catalogue-lead">{LEAD}</p>
        <p class="muted catalogue-sent">{SENT}</p>

        <Show when={signedIn() !== null}>
          <Show
            when={signedIn()}
            fallback={<AccountSignIn />}
          >
            <p class="catalogue-account">
              <span>{`Signed in to your Halvik account${email() ? ` as ${email()}` : ''}`}</span>
              <button type="button" class="btn btn-ghost" onClick={() => void signOut()}>
                Sign out
              </button>
            </p>
          </Show>
        </Show>

        <div class="catalogue-file">
          <button type="button" class="btn" disabled={searching()} onClick={() => fileInput?.click()}>
            Choose your song
          </button>
          <input
            ref={fileInput}
            class="catalogue-file-input"
            type="file"
            accept={ACCEPT}
            hidden
            onChange={(event) => choose(event.currentTarget)}
          />
          <span class="catalogue-file-name">{song()?.name ?? ''}</span>
        </div>

        <label class="catalogue-title-field" for="catalogue-own-title">
          <span>Its title (other recordings of it are left out)</span>
          <input
            id="catalogue-own-title"
            type="text"
            autocomplete="off"
            value={ownTitle()}
            onInput={(event) => setOwnTitle(event.currentTarget.value)}
          />
        </label>

        <div class="catalogue-actions">
          <button
            type="button"
            class="btn btn-primary"
            disabled={!song() || searching()}
            onClick={() => void search()}
          >
            Search the catalogue
          </button>
        </div>

        <Show when={stage()}>
          {(now) => (
            <p class="catalogue-stage" role="status">
              {`${now()}… (about half a minute)`}
            </p>
          )}
        </Show>
        <Show when={error()}>
          {(message) => (
            <p class="catalogue-error track-error" role="alert">
              {message()}
            </p>
          )}
        </Show>
      </div>

      <Show when={found()}>
        {(answer) => {
          const count = () => answer().songs.length;
          return (
            <section class="card catalogue-results" aria-labelledby="catalogue-results-title">
              <h3 class="card-title" id="catalogue-results-title">
                {`Potential matches: the ${groupDigits(count())} closest of ${groupDigits(answer().searched)} songs`}
              </h3>
              <p class="muted catalogue-note">{anyClose(answer()) ? NOTE_CLOSE : NOTE_NOTHING}</p>
              <ol class="catalogue-list">
                <For each={answer().songs.slice(0, shown())}>
                  {(item, index) => {
                    const titleId = () => `catalogue-song-${index()}`;
                    const badge = strength(item.distance);
                    return (
                      <li class="catalogue-song">
                        <div class="catalogue-song-head">
                          <span class="catalogue-song-title" id={titleId()}>
                            {item.title}
                          </span>
                          <span class={`strength-badge ${badge.cls}`}>{badge.text}</span>
                        </div>
                        <p class="catalogue-song-artist muted">{item.artist}</p>
                        <Show when={alsoByText(item.alsoBy)}>
                          {(line) => <p class="catalogue-also muted">{line()}</p>}
                        </Show>
                        <Show when={checks()[item.id]}>
                          {(check) => (
                            <p class="catalogue-close" role="status" title={CLOSE_TITLE}>
                              {closeCheckLine(check())}
                            </p>
                          )}
                        </Show>
                        <div class="catalogue-song-actions">
                          <a
                            class="store-link"
                            href={storeSongAddress(item.id)}
                            target="_blank"
                            rel="noopener"
                            aria-describedby={titleId()}
                          >
                            Listen on Apple Music
                          </a>
                          <button
                            type="button"
                            class="btn"
                            aria-describedby={titleId()}
                            onClick={() => void compareInFull(item)}
                          >
                            Compare in full
                          </button>
                        </div>
                      </li>
                    );
                  }}
                </For>
              </ol>
              <Show when={shown() < count()}>
                <button
                  type="button"
                  class="btn btn-secondary catalogue-more"
                  onClick={() => setShown((n) => n + PAGE_SIZE)}
                >
                  {`Show ${Math.min(count() - shown(), PAGE_SIZE)} more`}
                </button>
              </Show>
            </section>
          );
        }}
      </Show>
    </section>
  );
}
