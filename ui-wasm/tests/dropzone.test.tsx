// The track input card: files become FileUpload sources, direct links and
// recordings become tracks, a track set from outside shows as chosen, and
// "Remove track" empties the card.
import { cleanup, fireEvent, render, screen, waitFor } from '@solidjs/testing-library';
import { createSignal } from 'solid-js';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { DAMAGED, NOT_AUDIO } from '../audio_probe';
import {
  KIND_PREVIEW,
  KIND_RECORDED,
  KIND_WEB_LINK,
  TrackInput,
  chosenTrack,
} from '../components/dropzone';
import { linkSettings } from '../settings_links';
import type { ChosenTrack } from '../track';

function setUp(initial: ChosenTrack | null = null) {
  const chosen: (ChosenTrack | null)[] = [];
  const [track, setTrack] = createSignal<ChosenTrack | null>(initial);
  const view = render(() => (
    <TrackInput
      which="A"
      title="Track A"
      subtitle="The earlier song"
      track={track()}
      onChoose={(t) => {
        chosen.push(t);
        setTrack(t);
      }}
      disabled={false}
    />
  ));
  const fileInput = view.container.querySelector<HTMLInputElement>('#track-a-file-input')!;
  return { chosen, setTrack, fileInput, view };
}

const fileOf = (name: string, bytes: Uint8Array) => new File([bytes as BlobPart], name, { type: 'audio/mpeg' });

afterEach(cleanup);

// A mono 8-bit WAV of `secs` seconds at 8 kHz.
function wavOf(secs: number): Uint8Array {
  const n = Math.round(secs * 8000);
  const b = new Uint8Array(44 + n).fill(128);
  const v = new DataView(b.buffer);
  const text = (at: number, t: string) => [...t].forEach((c, i) => (b[at + i] = c.charCodeAt(0)));
  text(0, 'RIFF');
  v.setUint32(4, 36 + n, true);
  text(8, 'WAVEfmt ');
  v.setUint32(16, 16, true);
  v.setUint16(20, 1, true);
  v.setUint16(22, 1, true);
  v.setUint32(24, 8000, true);
  v.setUint32(28, 8000, true);
  v.setUint16(32, 1, true);
  v.setUint16(34, 8, true);
  text(36, 'data');
  v.setUint32(40, n, true);
  return b;
}

describe('a local file', () => {
  it.each([
    ['song.wav', wavOf(7.5), 'Local file: WAV · 0:07'],
    ['clip.wav', wavOf(1), 'Local file: WAV · 0:01 (too short to compare: at least 6 seconds are needed)'],
  ])('%s becomes a FileUpload, with its format and length', async (name, bytes, kind) => {
    const { chosen, fileInput } = setUp();
    fireEvent.change(fileInput, { target: { files: [fileOf(name, bytes)] } });
    expect(screen.getByRole('status').textContent).toContain('Reading buffer...');
    await waitFor(() => expect(chosen).toHaveLength(1));
    expect(chosen[0]).toEqual({
      source: { type: 'FileUpload', data: { name, bytes_b64: Buffer.from(bytes).toString('base64') } },
      name,
      kind,
    });
    expect(screen.getByText(kind).className).toBe('track-source-kind');
    expect(screen.getByRole('status').textContent).toBe('');
  });

  it.each([
    ['notes.txt', new TextEncoder().encode('these are words, not music'), NOT_AUDIO],
    ['empty.wav', new Uint8Array(0), NOT_AUDIO],
    // The browser decodes every MP3 that is whole; this one is not.
    ['broken.mp3', Uint8Array.of(0x49, 0x44, 0x33, 4, 0, 0, 0, 0, 0, 0), DAMAGED],
  ])('refuses %s when it is chosen, saying why', async (name, bytes, why) => {
    const { chosen, fileInput } = setUp();
    fireEvent.change(fileInput, { target: { files: [fileOf(name, bytes)] } });
    await screen.findByText(`${name}: ${why}`);
    expect(chosen).toEqual([]);
    expect(screen.getByRole('tablist')).toBeTruthy();
  });

  it('takes the first of several dropped files, and marks the zone while dragging', async () => {
    const { chosen, fileInput } = setUp();
    const zone = fileInput.closest('label')!;
    fireEvent.dragEnter(zone);
    expect(zone.classList.contains('active-drag')).toBe(true);
    fireEvent.dragLeave(zone);
    expect(zone.classList.contains('active-drag')).toBe(false);
    const files = ['first.wav', 'second.wav', 'third.wav'].map((n) => fileOf(n, wavOf(6)));
    fireEvent.drop(zone, { dataTransfer: { files, types: ['Files'] } });
    await waitFor(() => expect(chosen).toHaveLength(1));
    expect(chosen[0]?.name).toBe('first.wav');
  });
});

describe('a track set from outside', () => {
  const saved = { ...linkSettings };
  beforeEach(() =>
    Object.assign(linkSettings, { previewHosts: ['previews.test'], storeSearchPage: 'https://store.test/search' }),
  );
  afterEach(() => Object.assign(linkSettings, saved));

  it('shows a demo file as chosen, in place of the input', () => {
    const source = { type: 'FileUpload' as const, data: { name: 'demo-a.wav', bytes_b64: 'UklGRg==' } };
    setUp({ source, name: 'demo-a.wav', kind: 'Demo song' });
    expect(screen.getByText('demo-a.wav')).toBeTruthy();
    expect(screen.getByText('Demo song')).toBeTruthy();
    expect(screen.queryByRole('tablist')).toBeNull();
  });

  it.each([
    ['https://previews.test/p/song.m4a', 'Band - Song (30-second Apple Music preview)', KIND_PREVIEW, true],
    ['https://files.test/song.mp3', 'Track A (https://files.test/song.mp3)', KIND_WEB_LINK, false],
  ])('labels the link %s', (url, label, kind, preview) => {
    setUp(chosenTrack({ type: 'WebUrl', data: { url, label } }));
    expect(screen.getByText(label)).toBeTruthy();
    expect(screen.getByText(kind).classList.contains('preview-kind')).toBe(preview);
    const search = screen.queryByRole('link', { name: 'Find the full song on Apple Music' });
    const full = preview ? 'https://store.test/search?term=Band%20-%20Song' : null;
    expect(search?.getAttribute('href') ?? null).toBe(full);
  });
});

describe('removing a track', () => {
  it('clears the source and the link text, and keeps the chosen tab', async () => {
    const { chosen, setTrack } = setUp();
    fireEvent.click(screen.getByRole('tab', { name: 'Link or song name' }));
    fireEvent.input(screen.getByRole('textbox', { name: /Song link or name/ }), { target: { value: 'Band Song' } });
    setTrack(chosenTrack({ type: 'FileUpload', data: { name: 'demo-b.wav', bytes_b64: '' } }));
    fireEvent.click(screen.getByRole('button', { name: /^Remove track/ }));
    expect(chosen).toEqual([null]);
    expect(screen.queryByText('demo-b.wav')).toBeNull();
    expect(screen.getByRole('tab', { name: 'Link or song name' }).getAttribute('aria-selected')).toBe('true');
    expect((screen.getByRole('textbox', { name: /Song link or name/ }) as HTMLInputElement).value).toBe('');
  });
});

describe('a direct audio link', () => {
  it('is taken at once, without a search', () => {
    const { chosen } = setUp();
    fireEvent.click(screen.getByRole('tab', { name: 'Link or song name' }));
    const url = 'https://files.test/Song.MP3?dl=1';
    fireEvent.input(screen.getByRole('textbox', { name: /Song link or name/ }), { target: { value: ` ${url} ` } });
    fireEvent.click(screen.getByRole('button', { name: 'Find song' }));
    expect(chosen).toEqual([
      {
        source: { type: 'WebUrl', data: { url, label: `Track A (${url})` } },
        name: `Track A (${url})`,
        kind: KIND_WEB_LINK,
      },
    ]);
  });
});

describe('recording', () => {
  type Listen = Record<string, unknown>;
  const page = window as unknown as { Quaverly?: { listen: Listen } };
  const withListen = (listen: Listen) => (page.Quaverly = { listen });
  afterEach(() => delete page.Quaverly);

  it.each([
    [true, true, ['Record a browser tab', 'Use the microphone'], /Share tab audio/],
    [false, true, ['Use the microphone'], /^Play the song near the microphone/],
    [false, false, [], /^Play the song near the microphone/],
  ])('with tab capture %s and microphone %s offers %j', (canTab, canMic, buttons, help) => {
    withListen({ canTab: () => canTab, canMic: () => canMic });
    setUp();
    fireEvent.click(screen.getByRole('tab', { name: 'Record' }));
    const panel = screen.getByRole('tabpanel');
    expect([...panel.querySelectorAll('button')].map((b) => b.textContent)).toEqual(buttons);
    expect(screen.getByText(help)).toBeTruthy();
  });

  it('shows the time and level, then uses the recording', async () => {
    let tick: (secs: number, level: number) => void = () => undefined;
    withListen({
      canTab: () => false,
      canMic: () => true,
      start: async (_kind: string, onTick: typeof tick) => void (tick = onTick),
      stop: async () => ({ name: 'Recording 1:07 (microphone).wav', b64: 'UklGRg==', secs: 67 }),
      cancel: () => undefined,
    });
    const { chosen } = setUp();
    fireEvent.click(screen.getByRole('tab', { name: 'Record' }));
    fireEvent.click(screen.getByRole('button', { name: 'Use the microphone' }));
    await screen.findByRole('button', { name: 'Stop and use' });
    tick(67.9, 0.25);
    expect(screen.getByRole('timer').textContent).toBe('Recording 1:07');
    expect(screen.getByRole('meter').querySelector('span')!.style.width).toBe('50%');
    fireEvent.click(screen.getByRole('button', { name: 'Stop and use' }));
    await waitFor(() => expect(chosen).toHaveLength(1));
    expect(chosen[0]).toEqual({
      source: { type: 'FileUpload', data: { name: 'Recording 1:07 (microphone).wav', bytes_b64: 'UklGRg==' } },
      name: 'Recording 1:07 (microphone).wav',
      kind: KIND_RECORDED,
    });
  });

  it.each([
    ['start', {}, 'Recording could not start.'],
    ['start', new Error('Sharing was cancelled.'), 'Sharing was cancelled.'],
    ['stop', 'That was under 5 seconds: record more of the song.', 'That was under 5 seconds: record more of the song.'],
    ['stop', null, 'The recording could not be used.'],
  ])('shows why %s failed (%j)', async (step, failure, text) => {
    withListen({
      canTab: () => false,
      canMic: () => true,
      start: async () => {
        if (step === 'start') throw failure;
      },
      stop: async () => {
        throw failure;
      },
      cancel: () => undefined,
    });
    const { chosen } = setUp();
    fireEvent.click(screen.getByRole('tab', { name: 'Record' }));
    fireEvent.click(screen.getByRole('button', { name: 'Use the microphone' }));
    if (step === 'stop') fireEvent.click(await screen.findByRole('button', { name: 'Stop and use' }));
    expect((await screen.findByRole('alert')).textContent).toBe(text);
    expect(chosen).toEqual([]);
  });
});
