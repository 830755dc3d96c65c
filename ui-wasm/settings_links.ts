// Where song links are read and previews found. Every outside address the
// track card reaches lives here, so a test can point them all at a local
// server; the request paths ("/oembed", "/embed", "/search", "/lookup") are
// fixed by the services and added by song_link.

export interface LinkSettings {
  // oEmbed bases: the video site, the streaming service, and the generic
  // service used for any other link.
  videoOembed: string;
  streamingOembed: string;
  genericOembed: string;
  // The store catalogue (search and lookup) and its search page for people.
  catalogue: string;
  storeSearchPage: string;
  // Host names that pick the request; a name also matches its subdomains.
  videoHosts: string[];
  streamingHosts: string[];
  storeHosts: string[];
  // Hosts that serve the store's 30-second previews.
  previewHosts: string[];
  // A request that takes longer counts as failed.
  timeoutMs: number;
}

export const linkSettings: LinkSettings = {
  videoOembed: 'https://www.youtube.com',
  streamingOembed: 'https://open.spotify.com',
  genericOembed: 'https://noembed.com',
  catalogue: 'https://itunes.apple.com',
  storeSearchPage: 'https://music.apple.com/us/search',
  videoHosts: ['youtube.com', 'youtu.be'],
  streamingHosts: ['open.spotify.com'],
  storeHosts: ['music.apple.com', 'itunes.apple.com'],
  previewHosts: ['itunes.apple.com', 'mzstatic.com'],
  timeoutMs: 15_000,
};

// The store's song pages for people, as "{this}/song/{id}"; the track card's
// resolver reads the id back out of such an address.
export const STORE_SONG_PAGE = 'https://music.apple.com/us';
