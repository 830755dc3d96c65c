// Turns a song link or a typed name into the store's 30-second previews.
// Only the link or the name leaves the device, never audio.
import { linkSettings, type LinkSettings } from './settings_links';

export interface PreviewMatch {
  artist: string;
  title: string;
  album: string;
  artwork: string;
  preview: string;
  store: string;
}

export type Resolved = { ok: true; matches: PreviewMatch[] } | { ok: false; error: string };

export const LINK_UNREADABLE = "This link's song name couldn't be read. Type the artist and song title instead.";
export const TERM_EMPTY = 'No song name could be read from this link. Type the artist and song title instead.';
export const CATALOGUE_UNREACHABLE =
  "Apple Music couldn't be reached. Check the connection, or add the audio file instead.";
export const ANSWER_UNREADABLE = "The answer couldn't be read. Try again.";
export const NO_PREVIEW = "Apple Music's preview for that song couldn't be found.";
export const notFound = (term: string) =>
  `"${term}" wasn't found on Apple Music. Check the name, or add the audio file instead.`;

export const PREVIEW_SUFFIX = ' (30-second Apple Music preview)';

const AUDIO_EXTENSIONS = ['.mp3', '.wav', '.flac', '.m4a', '.ogg', '.aac', '.opus'];

// A web address of an audio file, which the engine fetches itself. Typed text
// that only looks like a file name is searched as a name instead.
export function isDirectAudioLink(text: string): boolean {
  if (!/^https?:\/\//i.test(text)) return false;
  const path = text.split(/[?#]/, 1)[0].toLowerCase();
  return AUDIO_EXTENSIONS.some((ext) => path.endsWith(ext));
}

const onHost = (host: string, names: string[]) =>
  names.some((name) => host === name || host.endsWith(`.${name}`));

export type LinkKind = 'name' | 'store' | 'video' | 'streaming' | 'generic';

export function linkKind(text: string, settings: LinkSettings = linkSettings): LinkKind {
  if (!/^https?:\/\//i.test(text)) return 'name';
  let host: string;
  try {
    host = new URL(text).hostname.toLowerCase();
  } catch {
    return 'generic';
  }
  if (onHost(host, settings.storeHosts)) return 'store';
  if (onHost(host, settings.videoHosts)) return 'video';
  if (onHost(host, settings.streamingHosts)) return 'streaming';
  return 'generic';
}

// The song id of a store link: the "i" parameter (a song on an album page),
// or the number after "/song/" (optionally after its name).
export function storeSongId(link: string): string | null {
  let url: URL;
  try {
    url = new URL(link);
  } catch {
    return null;
  }
  const fromQuery = url.searchParams.get('i');
  if (fromQuery && /^\d+$/.test(fromQuery)) return fromQuery;
  const fromPath = /\/song\/(?:[^/]+\/)?(\d+)(?:\/|$)/.exec(url.pathname);
  return fromPath ? fromPath[1] : null;
}

// Video titles are often already "Artist - Song", and topic channels are
// named "Band - Topic".
export function searchTerm(title: string, author: string): string {
  const who = author.replace(/ - Topic$/, '');
  const lower = title.toLowerCase();
  if (title.includes(' - ') || lower.includes(who.toLowerCase())) return title;
  return `${who} ${title}`;
}

const CUT_AT = [' ft.', ' feat.', ' featuring ', ' official ', ' lyrics', ' lyric video', ' music video', ' hd', ' 4k'];

export function cleanTerm(text: string): string {
  let out = text;
  // Inner pairs first, so nested remarks go too.
  for (let before = ''; before !== out; ) {
    before = out;
    out = out.replace(/\([^()]*\)/g, ' ').replace(/\[[^[\]]*\]/g, ' ');
  }
  const lower = out.toLowerCase();
  const cut = Math.min(...CUT_AT.map((marker) => lower.indexOf(marker)).filter((at) => at >= 0), out.length);
  out = out.slice(0, cut).replace(/["“”„«»]/g, '');
  return out.replace(/\s+/g, ' ').trim();
}

const NOT_THE_ORIGINAL = [
  'karaoke', 'tribute', 'in the style of', 'made famous', 'originally performed', 'kidz bop', 'lullaby',
  '8-bit', 'instrumental version', 'sped up', 'slowed', 'nightcore', '8d audio', 'reverb', 'remix',
];

interface CatalogueResult {
  previewUrl?: unknown;
  trackName?: unknown;
  artistName?: unknown;
  collectionName?: unknown;
  artworkUrl100?: unknown;
  trackViewUrl?: unknown;
}

const text = (value: unknown) => (typeof value === 'string' ? value : '');

function toMatch(result: CatalogueResult): PreviewMatch {
  return {
    artist: text(result.artistName),
    title: text(result.trackName),
    album: text(result.collectionName),
    artwork: text(result.artworkUrl100),
    preview: text(result.previewUrl),
    store: text(result.trackViewUrl),
  };
}

// Covers, karaoke and edits would compare the wrong recording.
export function isOriginal(match: PreviewMatch): boolean {
  const about = `${match.title} ${match.artist} ${match.album}`.toLowerCase();
  return !NOT_THE_ORIGINAL.some((word) => about.includes(word));
}

export function previewLabel(match: PreviewMatch): string {
  return `${match.artist} - ${match.title}${PREVIEW_SUFFIX}`;
}

export function isStorePreview(url: string, settings: LinkSettings = linkSettings): boolean {
  try {
    return onHost(new URL(url).hostname.toLowerCase(), settings.previewHosts);
  } catch {
    return false;
  }
}

// The store's search page for the song behind a preview label.
export function storeSearchAddress(label: string, settings: LinkSettings = linkSettings): string {
  const song = label.endsWith(PREVIEW_SUFFIX) ? label.slice(0, -PREVIEW_SUFFIX.length) : label;
  return `${settings.storeSearchPage}?term=${encodeURIComponent(song)}`;
}

type Fetched = { ok: true; body: string } | { ok: false };

async function get(address: string, settings: LinkSettings): Promise<Fetched> {
  try {
    const answer = await fetch(address, { signal: AbortSignal.timeout(settings.timeoutMs) });
    if (!answer.ok) return { ok: false };
    return { ok: true, body: await answer.text() };
  } catch {
    return { ok: false };
  }
}

// The catalogue's results with a preview, or the failure's text.
async function catalogue(address: string, settings: LinkSettings): Promise<PreviewMatch[] | string> {
  const answer = await get(address, settings);
  if (!answer.ok) return CATALOGUE_UNREACHABLE;
  let results: unknown;
  try {
    results = (JSON.parse(answer.body) as { results?: unknown }).results;
  } catch {
    return ANSWER_UNREADABLE;
  }
  if (!Array.isArray(results)) return ANSWER_UNREADABLE;
  return results
    .filter((r): r is CatalogueResult => typeof r === 'object' && r !== null)
    .map(toMatch)
    .filter((m) => m.preview !== '');
}

async function search(term: string, settings: LinkSettings): Promise<Resolved> {
  const cleaned = cleanTerm(term);
  if (cleaned === '') return { ok: false, error: TERM_EMPTY };
  const found = await catalogue(
    `${settings.catalogue}/search?entity=song&limit=10&term=${encodeURIComponent(cleaned)}`,
    settings,
  );
  if (typeof found === 'string') return { ok: false, error: found };
  const kept = found.filter(isOriginal);
  return kept.length ? { ok: true, matches: kept } : { ok: false, error: notFound(cleaned) };
}

// A linked song is the one the person chose, so the cover filter is not
// applied to it: only a missing preview stops it.
async function lookup(id: string, settings: LinkSettings): Promise<Resolved> {
  const found = await catalogue(`${settings.catalogue}/lookup?id=${encodeURIComponent(id)}&entity=song`, settings);
  if (typeof found === 'string') return { ok: false, error: found };
  return found.length ? { ok: true, matches: found } : { ok: false, error: NO_PREVIEW };
}

function oembedAddress(kind: LinkKind, link: string, settings: LinkSettings): string {
  const url = encodeURIComponent(link);
  if (kind === 'video') return `${settings.videoOembed}/oembed?format=json&url=${url}`;
  if (kind === 'streaming') return `${settings.streamingOembed}/oembed?url=${url}`;
  return `${settings.genericOembed}/embed?url=${url}`;
}

export async function resolveSong(input: string, settings: LinkSettings = linkSettings): Promise<Resolved> {
  const given = input.trim();
  const kind = linkKind(given, settings);
  if (kind === 'name') return search(given, settings);
  if (kind === 'store') {
    const id = storeSongId(given);
    if (id) return lookup(id, settings);
  }
  const answer = await get(oembedAddress(kind, given, settings), settings);
  if (!answer.ok) return { ok: false, error: LINK_UNREADABLE };
  let about: { title?: unknown; author_name?: unknown };
  try {
    about = JSON.parse(answer.body) ?? {};
  } catch {
    return { ok: false, error: LINK_UNREADABLE };
  }
  const title = text(about.title);
  if (title.trim() === '') return { ok: false, error: LINK_UNREADABLE };
  return search(searchTerm(title, text(about.author_name)), settings);
}
