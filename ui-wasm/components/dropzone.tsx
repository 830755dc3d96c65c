// The track input card: a local file, a recording made on this device, a
// direct audio link, or a song link or name resolved to the store preview.
import { createEffect, createSignal, For, Match, onCleanup, Show, Switch } from 'solid-js';
import { encodeBase64 } from '../../shared-ts/base64';
import { probeAudio } from '../audio_probe';
import { MIN_MEASURED_SECS, minSec } from '../format';
import type { AudioSource } from '../records';
import {
  isDirectAudioLink,
  isStorePreview,
  previewLabel,
  resolveSong,
  storeSearchAddress,
  type PreviewMatch,
} from '../song_link';
import type { ChosenTrack } from '../track';

export const KIND_RECORDED = 'Recorded on this device';
export const KIND_FILE = 'Local file (WAV, MP3, FLAC, M4A)';
export const KIND_PREVIEW = '30-second preview: a limited check. Add the full song for a complete one.';
export const KIND_WEB_LINK = 'Web audio link';

const RECORD_TITLE =
  'Record the song while it plays: in another browser tab, or near the microphone. The sound stays on this device.';
const RECORD_WITH_TAB =
  'Play the song in another tab (any music site you use), choose that tab and turn on "Share tab audio". Or play it near the microphone. Full length, and the sound stays on this device.';
const RECORD_MIC_ONLY =
  'Play the song near the microphone, then stop when it ends. Full length, and the sound stays on this device.';
const CANNOT_START = 'Recording could not start.';
const CANNOT_USE = 'The recording could not be used.';
const FILE_UNREADABLE = "The file couldn't be read. Choose it again, or try another file.";
const ACCEPT = 'audio/*,.wav,.mp3,.flac,.m4a,.aac,.ogg';

export function kindLine(source: AudioSource): string {
  if (source.type === 'FileUpload') return source.data.name.startsWith('Recording ') ? KIND_RECORDED : KIND_FILE;
  return isStorePreview(source.data.url) ? KIND_PREVIEW : KIND_WEB_LINK;
}

export function chosenTrack(source: AudioSource, kind?: string): ChosenTrack {
  const name = source.type === 'FileUpload' ? source.data.name : source.data.label || source.data.url;
  return { source, name, kind: kind ?? kindLine(source) };
}

// The kind line of a local file once it is read: its format and length, and
// a warning when it is too short to compare.
export function fileKind(probed: string, secs: number | null): string {
  const short = secs !== null && secs < MIN_MEASURED_SECS;
  return `Local file: ${probed}${short ? ` (too short to compare: at least ${MIN_MEASURED_SECS} seconds are needed)` : ''}`;
}

// The page service of listen mode, as window.Quaverly publishes it.
interface ListenService {
  canTab(): boolean;
  canMic(): boolean;
  start(kind: 'tab' | 'mic', onTick: (secs: number, level: number) => void, onEnded: () => void): Promise<void>;
  stop(): Promise<{ name: string; b64: string; secs: number }>;
  cancel(): void;
  recording(): boolean;
}

const listenService = (): ListenService | null =>
  (window as unknown as { Quaverly?: { listen?: ListenService } }).Quaverly?.listen ?? null;

const failureText = (e: unknown, fallback: string): string => {
  if (typeof e === 'string' && e) return e;
  const message = (e as { message?: unknown } | null)?.message;
  return typeof message === 'string' && message ? message : fallback;
};

export const meterWidth = (level: number): string => {
  const width = Math.sqrt(level) * 100;
  return `${Number.isNaN(width) ? 100 : Math.min(width, 100).toFixed(0)}%`;
};

type Mode = 'file' | 'link' | 'record';
const TABS: { mode: Mode; text: string; title?: string }[] = [
  { mode: 'file', text: 'Local file' },
  { mode: 'link', text: 'Link or song name' },
  { mode: 'record', text: 'Record', title: RECORD_TITLE },
];

export function TrackInput(props: {
  which: 'A' | 'B';
  title: string;
  subtitle: string;
  track: ChosenTrack | null;
  onChoose: (track: ChosenTrack | null) => void;
  disabled: boolean;
}) {
  const prefix = () => `track-${props.which.toLowerCase()}`;
  const tabId = (mode: Mode) => `${prefix()}-tab-${mode}`;

  const [mode, setMode] = createSignal<Mode>('file');
  const [reading, setReading] = createSignal(false);
  const [dragging, setDragging] = createSignal(false);
  const [fileError, setFileError] = createSignal('');
  const [linkText, setLinkText] = createSignal('');
  const [searching, setSearching] = createSignal(false);
  const [matches, setMatches] = createSignal<PreviewMatch[]>([]);
  const [linkError, setLinkError] = createSignal('');
  const [recording, setRecording] = createSignal(false);
  const [seconds, setSeconds] = createSignal(0);
  const [level, setLevel] = createSignal(0);
  const [recordError, setRecordError] = createSignal('');

  // A read or search overtaken by "Remove track" or a newer one drops its result.
  let readRun = 0;
  let searchRun = 0;
  let dragDepth = 0;
  let stopping = false;
  // The input area disappears under the person's focus; move focus on with it.
  let focusChosen = false;
  let fileInput: HTMLInputElement | undefined;
  let stopButton: HTMLButtonElement | undefined;

  const choose = (source: AudioSource, kind?: string) => {
    focusChosen = true;
    props.onChoose(chosenTrack(source, kind));
  };

  async function takeFile(files: FileList | null | undefined) {
    const file = files?.[0];
    if (!file || props.disabled) return;
    const mine = ++readRun;
    setFileError('');
    setReading(true);
    try {
      const bytes = new Uint8Array(await file.arrayBuffer());
      const probed = await probeAudio(bytes);
      if (mine !== readRun) return;
      if (!probed.ok) {
        setFileError(`${file.name}: ${probed.error}`);
        return;
      }
      choose({ type: 'FileUpload', data: { name: file.name, bytes_b64: encodeBase64(bytes) } }, fileKind(probed.kind, probed.secs));
    } catch {
      if (mine === readRun) setFileError(FILE_UNREADABLE);
    } finally {
      if (mine === readRun) setReading(false);
      // The same file can be chosen again after removing it.
      if (fileInput) fileInput.value = '';
    }
  }

  async function findSong() {
    const text = linkText().trim();
    if (!text || searching() || props.disabled) return;
    setMatches([]);
    setLinkError('');
    if (isDirectAudioLink(text)) {
      choose({ type: 'WebUrl', data: { url: text, label: `Track ${props.which} (${text})` } });
      return;
    }
    const mine = ++searchRun;
    setSearching(true);
    const found = await resolveSong(text);
    if (mine !== searchRun) return;
    setSearching(false);
    if (found.ok) setMatches(found.matches);
    else setLinkError(found.error);
  }

  const usePreview = (match: PreviewMatch) => {
    setLinkError('');
    setMatches([]);
    choose({ type: 'WebUrl', data: { url: match.preview, label: previewLabel(match) } });
  };

  async function startRecording(kind: 'tab' | 'mic') {
    const service = listenService();
    if (!service || props.disabled || recording()) return;
    setRecordError('');
    setSeconds(0);
    setLevel(0);
    try {
      await service.start(
        kind,
        (secs, lvl) => {
          setSeconds(secs);
          setLevel(lvl);
        },
        () => void stopRecording(),
      );
      setRecording(true);
      stopButton?.focus();
    } catch (e) {
      setRecordError(failureText(e, CANNOT_START));
    }
  }

  async function stopRecording() {
    const service = listenService();
    if (!service || stopping || !recording()) return;
    stopping = true;
    try {
      const made = await service.stop();
      choose({ type: 'FileUpload', data: { name: made.name, bytes_b64: made.b64 } });
    } catch (e) {
      setRecordError(failureText(e, CANNOT_USE));
    } finally {
      stopping = false;
      setRecording(false);
    }
  }

  const cancelRecording = () => {
    if (!recording()) return;
    listenService()?.cancel();
    setRecording(false);
  };

  // A track set from outside (a demo pair) replaces a recording in progress.
  createEffect(() => {
    if (props.track && !stopping) cancelRecording();
  });
  onCleanup(cancelRecording);

  const remove = () => {
    readRun++;
    searchRun++;
    setReading(false);
    setSearching(false);
    setLinkText('');
    setMatches([]);
    setLinkError('');
    setRecordError('');
    setFileError('');
    props.onChoose(null);
    queueMicrotask(() => document.getElementById(tabId(mode()))?.focus());
  };

  const onTabKey = (event: KeyboardEvent) => {
    const at = TABS.findIndex((t) => t.mode === mode());
    const to =
      event.key === 'ArrowRight' ? (at + 1) % TABS.length
      : event.key === 'ArrowLeft' ? (at + TABS.length - 1) % TABS.length
      : event.key === 'Home' ? 0
      : event.key === 'End' ? TABS.length - 1
      : -1;
    if (to < 0) return;
    event.preventDefault();
    setMode(TABS[to].mode);
    document.getElementById(tabId(TABS[to].mode))?.focus();
  };

  const service = () => listenService();
  const canTab = () => service()?.canTab() ?? false;
  const canMic = () => service()?.canMic() ?? false;
  // A store preview links to the store's search page for the full song.
  const storeSearch = () => {
    const track = props.track;
    if (track?.source.type !== 'WebUrl' || !isStorePreview(track.source.data.url)) return null;
    return storeSearchAddress(track.source.data.label || track.name);
  };

  const filePanel = () => (
    <>
      <label
        class="drop-zone"
        classList={{ 'active-drag': dragging(), disabled: props.disabled }}
        for={`${prefix()}-file-input`}
        onDragEnter={(e) => {
          e.preventDefault();
          dragDepth++;
          if (!props.disabled) setDragging(true);
        }}
        onDragOver={(e) => e.preventDefault()}
        onDragLeave={() => {
          dragDepth = Math.max(0, dragDepth - 1);
          if (dragDepth === 0) setDragging(false);
        }}
        onDrop={(e) => {
          e.preventDefault();
          dragDepth = 0;
          setDragging(false);
          void takeFile(e.dataTransfer?.files);
        }}
      >
        <input
          ref={fileInput}
          id={`${prefix()}-file-input`}
          class="visually-hidden"
          type="file"
          accept={ACCEPT}
          disabled={props.disabled || reading()}
          aria-describedby={`${prefix()}-formats`}
          onChange={(e) => void takeFile(e.currentTarget.files)}
        />
        <svg class="drop-icon" viewBox="0 0 24 24" aria-hidden="true">
          <path d="M12 16V4m0 0-4 4m4-4 4 4M5 20h14" />
        </svg>
        <span class="drop-prompt">
          <strong>Choose audio file</strong> or drag & drop here
        </span>
        <span class="drop-formats muted" id={`${prefix()}-formats`}>
          WAV • MP3 • FLAC • M4A • AAC
        </span>
      </label>
      <Show when={fileError()}>
        <p class="track-error" role="alert">
          {fileError()}
        </p>
      </Show>
    </>
  );

  const linkPanel = () => (
    <>
      <form
        class="link-row"
        onSubmit={(e) => {
          e.preventDefault();
          void findSong();
        }}
      >
        <input
          class="link-input"
          type="text"
          inputmode="url"
          autocomplete="off"
          spellcheck={false}
          aria-label={`Song link or name for ${props.title}`}
          placeholder="Paste a YouTube, Spotify or Apple Music link, or type artist and title"
          value={linkText()}
          disabled={props.disabled}
          onInput={(e) => setLinkText(e.currentTarget.value)}
        />
        <button
          class="btn btn-primary"
          type="submit"
          disabled={props.disabled || searching() || linkText().trim() === ''}
        >
          {searching() ? 'Finding...' : 'Find song'}
        </button>
      </form>
      <p class="link-note muted">
        The link is only used to read the song's name. We check Apple Music's 30-second preview, which is a limited
        check: for a complete one, add the full song with Local file.
      </p>
      <Show when={linkError()}>
        <p class="track-error" role="alert">
          {linkError()}
        </p>
      </Show>
      <Show when={matches().length > 0}>
        <ul class="preview-matches" aria-label="Songs found">
          <For each={matches()}>
            {(match) => (
              <li class="preview-match">
                <img class="preview-artwork" src={match.artwork} alt="" width="48" height="48" loading="lazy" />
                <div class="preview-text">
                  <p class="preview-title">{match.title}</p>
                  <p class="preview-by muted">{`${match.artist} · ${match.album}`}</p>
                </div>
                <div class="preview-actions">
                  <a class="store-badge" href={match.store} target="_blank" rel="noopener noreferrer">
                    <img
                      src="icons/apple-music/listen-on-apple-music.svg"
                      alt="Listen on Apple Music"
                      width="103"
                      height="30"
                    />
                  </a>
                  <button
                    class="btn btn-ghost"
                    type="button"
                    disabled={props.disabled}
                    aria-label={`Use preview: ${match.artist} - ${match.title}`}
                    onClick={() => usePreview(match)}
                  >
                    Use preview
                  </button>
                </div>
              </li>
            )}
          </For>
        </ul>
      </Show>
    </>
  );

  const recordPanel = () => (
    <>
      <Show
        when={recording()}
        fallback={
          <>
            <p class="record-help">{canTab() ? RECORD_WITH_TAB : RECORD_MIC_ONLY}</p>
            <Show when={canTab() || canMic()}>
              <div class="record-buttons">
                <Show when={canTab()}>
                  <button
                    class="btn btn-primary"
                    type="button"
                    disabled={props.disabled}
                    onClick={() => void startRecording('tab')}
                  >
                    Record a browser tab
                  </button>
                </Show>
                <Show when={canMic()}>
                  <button
                    class="btn btn-ghost"
                    type="button"
                    disabled={props.disabled}
                    onClick={() => void startRecording('mic')}
                  >
                    Use the microphone
                  </button>
                </Show>
              </div>
            </Show>
          </>
        }
      >
        <div class="record-live">
          <p class="record-clock" role="timer">
            <span class="record-dot" aria-hidden="true" />
            {`Recording ${minSec(seconds())}`}
          </p>
          <div
            class="level-meter"
            role="meter"
            aria-label="Input level"
            aria-valuemin="0"
            aria-valuemax="100"
            aria-valuenow={parseInt(meterWidth(level()), 10)}
          >
            <span class="level-fill" style={{ width: meterWidth(level()) }} />
          </div>
          <button ref={stopButton} class="btn btn-primary" type="button" onClick={() => void stopRecording()}>
            Stop and use
          </button>
          <p class="record-help muted">Play the whole song, or the part you want to compare, then stop.</p>
        </div>
      </Show>
      <Show when={recordError()}>
        <p class="track-error" role="alert">
          {recordError()}
        </p>
      </Show>
    </>
  );

  return (
    <section
      class={`card track-input accent-track-${props.which.toLowerCase()}`}
      aria-labelledby={`${prefix()}-title`}
    >
      <header class="track-input-head">
        <h2 class="card-title" id={`${prefix()}-title`}>
          {props.title}
        </h2>
        <p class="muted">{props.subtitle}</p>
      </header>
      <Show
        when={props.track}
        fallback={
          <>
            <div class="tab-list" role="tablist" aria-label={`How to add ${props.title}`} onKeyDown={onTabKey}>
              <For each={TABS}>
                {(tab) => (
                  <button
                    type="button"
                    role="tab"
                    id={tabId(tab.mode)}
                    class="tab-pill"
                    classList={{ active: mode() === tab.mode }}
                    title={tab.title}
                    aria-selected={mode() === tab.mode}
                    aria-controls={`${prefix()}-panel`}
                    tabindex={mode() === tab.mode ? 0 : -1}
                    onClick={() => setMode(tab.mode)}
                  >
                    {tab.text}
                  </button>
                )}
              </For>
            </div>
            <div class="tab-panel" role="tabpanel" id={`${prefix()}-panel`} aria-labelledby={tabId(mode())}>
              <Switch>
                <Match when={mode() === 'file'}>{filePanel()}</Match>
                <Match when={mode() === 'link'}>{linkPanel()}</Match>
                <Match when={mode() === 'record'}>{recordPanel()}</Match>
              </Switch>
            </div>
          </>
        }
      >
        {(track) => (
          <div
            class="selected-track-box"
            role="group"
            tabindex="-1"
            aria-label={`${props.title}: ${track().name}`}
            ref={(box) => {
              if (focusChosen) queueMicrotask(() => box.focus());
              focusChosen = false;
            }}
          >
            <svg class="selected-track-icon" viewBox="0 0 24 24" aria-hidden="true">
              <path d="M9 18V5l12-2v13M9 18a3 3 0 1 1-6 0 3 3 0 0 1 6 0Zm12-2a3 3 0 1 1-6 0 3 3 0 0 1 6 0Z" />
            </svg>
            <div class="selected-track-text">
              <p class="selected-track-name">{track().name}</p>
              <p class="track-source-kind" classList={{ 'preview-kind': storeSearch() !== null }}>
                {track().kind || kindLine(track().source)}
              </p>
              <Show when={storeSearch()}>
                {(address) => (
                  <a class="store-search-link" href={address()} target="_blank" rel="noopener noreferrer">
                    Find the full song on Apple Music
                  </a>
                )}
              </Show>
            </div>
            <button
              class="btn btn-ghost btn-clear"
              type="button"
              disabled={props.disabled}
              aria-label={`Remove track: ${track().name}`}
              onClick={remove}
            >
              Remove track
            </button>
          </div>
        )}
      </Show>
      <p class="track-status" role="status">
        <Show when={reading()}>
          <span class="spinner" aria-hidden="true" />
          Reading buffer...
        </Show>
        <Show when={recording()}>
          <span class="visually-hidden">Recording</span>
        </Show>
      </p>
    </section>
  );
}
