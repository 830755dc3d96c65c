// A chosen track: its source for the engine and what the track card shows.
import type { AudioSource } from './records';

export interface ChosenTrack {
  source: AudioSource;
  // The file name, or the song's title for a link.
  name: string;
  // The kind line under the name (file type and size, link service, ...).
  kind: string;
}
