// The application shell: page state, navigation, the compare panel, the
// static pages and the two dialogs. Views placed in its slots only read the
// state handed to them.
import { batch, createSignal, For, Match, onCleanup, onMount, Show, Switch, type JSX } from 'solid-js';
import type { AudioSource, PipelineProgress, SimilarityReport } from '../records';
import type { ChosenTrack } from '../track';
import accuracy from 'virtual:quaverly-accuracy';
import { evaluationSentences, highUnrelated } from '../accuracy';
import {
  canSeparateVocals,
  compareTracks,
  DEMO_FAILED_PREFIX,
  lastVocals,
  loadDemoPair,
  type DemoPreset,
  type ThemeName,
  type VocalsOutcome,
} from '../service';
import { missingTrackText } from '../format';
import { QUAVERLY_VERSION, SUPPORT_URL } from '../settings';
import { applyTheme as applyStoredTheme, asTheme, getTheme as getStoredTheme } from '../../page/scripts/quaverly_features/theme';
import { BatchScan } from './batch_scan';
import { CatalogueCheck } from './catalogue';
import { chosenTrack, fileKind, TrackInput } from './dropzone';
import { encodeBase64 } from '../../shared-ts/base64';
import { probeAudio } from '../audio_probe';
import { ProgressBar } from './progress_bar';
import { ResultsDashboard } from './results_dashboard';
import { OverlapPlayer } from './overlap_player';
import { ResultCharts, ToneColourChart } from './result_charts';
import { HeroLockup } from './hero_lockup';
import { Disclaimer } from './disclaimer';
import { RecentCases } from './recent_cases';
import { ShareSheet } from './share_sheet';
import { SharedResult } from './shared_result';
import { isSharedPayload, type SharedPayload } from '../sharing';

type Mode = '1vs1' | 'catalogue' | 'batch';
type StaticPage = 'help' | 'privacy' | 'terms' | 'licences';
type Page = 'main' | StaticPage;

const STATIC_PAGES: readonly StaticPage[] = ['help', 'privacy', 'terms', 'licences'];

const UNRELEASED_INFO =
  "Quaverly names a file whose name doesn't say what it is, from its fingerprint. Tick it for an unreleased track, and it's compared without a lookup.";

const DEMO_BUTTONS: readonly { preset: DemoPreset; label: string; message: string }[] = [
  {
    preset: 'similar',
    label: 'Load similar demo pair',
    message: 'Generating similar demo tracks (C Major vs E Major 120 BPM)...',
  },
  {
    preset: 'different',
    label: 'Load distinct pair',
    message: 'Generating distinct negative control tracks (Baroque vs 808 Trap)...',
  },
];

const MODES: readonly { mode: Mode; label: string }[] = [
  { mode: '1vs1', label: 'Compare two tracks' },
  { mode: 'catalogue', label: 'Catalogue check' },
  { mode: 'batch', label: 'Check a folder' },
];

const THEMES: readonly { theme: ThemeName; label: string }[] = [
  { theme: 'system', label: 'System' },
  { theme: 'light', label: 'Light' },
  { theme: 'dark', label: 'Dark' },
];

type Route =
  | { kind: 'page'; page: StaticPage }
  | { kind: 'support' }
  | { kind: 'proof'; hash: string }
  | { kind: 'none' };

// "#/help" and "#help" are the same address; proof links keep the whole hash.
export function routeOf(hash: string): Route {
  if (hash.startsWith('#v1=') || hash.startsWith('#s=')) return { kind: 'proof', hash };
  const name = hash.replace(/^#\/?/, '');
  if (!hash.startsWith('#')) return { kind: 'none' };
  if ((STATIC_PAGES as readonly string[]).includes(name)) return { kind: 'page', page: name as StaticPage };
  if (name === 'support') return { kind: 'support' };
  return { kind: 'none' };
}

// A source the engine made (the demo pair) shown in its card as a chosen file.
export function demoTrack(source: AudioSource): ChosenTrack {
  const name = source.type === 'FileUpload' ? source.data.name : source.data.label || source.data.url;
  return { source, name, kind: 'Demo track, generated on this device' };
}

// The page script's theme service when it is loaded, else our own stand-in.
function readTheme(): ThemeName {
  const quaverly = window.Quaverly;
  return quaverly?.getTheme ? asTheme(quaverly.getTheme()) : getStoredTheme();
}

function applyTheme(theme: ThemeName): void {
  const quaverly = window.Quaverly;
  if (quaverly?.applyTheme) quaverly.applyTheme(theme);
  else applyStoredTheme(theme);
}

export function App() {
  const [mode, setMode] = createSignal<Mode>('1vs1');
  const [page, setPage] = createSignal<Page>('main');
  const [trackA, setTrackA] = createSignal<ChosenTrack | null>(null);
  const [trackB, setTrackB] = createSignal<ChosenTrack | null>(null);
  const [unreleasedA, setUnreleasedA] = createSignal(false);
  const [unreleasedB, setUnreleasedB] = createSignal(false);
  const [analysing, setAnalysing] = createSignal(false);
  const [startedAt, setStartedAt] = createSignal(Date.now());
  const [progress, setProgress] = createSignal<PipelineProgress | null>(null);
  const [report, setReport] = createSignal<SimilarityReport | null>(null);
  // The pair the report was made from and what became of its vocal
  // separation: a report is shown only beside the tracks it measured.
  const [reportPair, setReportPair] = createSignal<[ChosenTrack | null, ChosenTrack | null] | null>(null);
  const [vocals, setVocals] = createSignal<VocalsOutcome>('off');
  const [error, setError] = createSignal<string | null>(null);
  const [theme, setTheme] = createSignal<ThemeName>(readTheme());
  // Filled from a proof link.
  const [sharedResult, setSharedResult] = createSignal<SharedPayload | null>(null);
  // The share sheet's last message, and the recent list's reload counter.
  const [feedback, setFeedback] = createSignal<string | null>(null);
  const [casesVersion, setCasesVersion] = createSignal(0);
  let feedbackTimer: ReturnType<typeof setTimeout> | undefined;
  const showFeedback = (text: string, ms: number) => {
    clearTimeout(feedbackTimer);
    setFeedback(text);
    feedbackTimer = setTimeout(() => setFeedback(null), ms);
  };
  onCleanup(() => clearTimeout(feedbackTimer));
  const [settingsOpen, setSettingsOpen] = createSignal(false);
  const [aboutOpen, setAboutOpen] = createSignal(false);

  let settingsButton: HTMLButtonElement | undefined;
  let aboutButton: HTMLButtonElement | undefined;
  let aboutReturnTo: HTMLElement | undefined;
  let mainArea: HTMLElement | undefined;

  // Clear, a demo load or a new comparison starts a new run; an answer from
  // an older run is dropped instead of overwriting what is on screen now.
  let run = 0;

  const route = (hash: string) => {
    const target = routeOf(hash);
    if (target.kind === 'page') setPage(target.page);
    else if (target.kind === 'support') window.location.assign(SUPPORT_URL);
    else if (target.kind === 'proof') {
      const quaverly = window.Quaverly;
      if (!quaverly?.decodeProofHash) return;
      Promise.resolve(target.hash).then((hash) => quaverly.decodeProofHash?.(hash)).then(
        (payload) => {
          if (isSharedPayload(payload)) setSharedResult(() => payload);
        },
        (reason: unknown) => console.warn('Quaverly: the shared result could not be opened.', reason),
      );
    }
  };

  const onHashChange = () => route(window.location.hash);
  onMount(() => {
    // Without the page script's theme service nothing else sets the stored
    // theme on the root element.
    if (!window.Quaverly?.applyTheme) applyStoredTheme(theme());
    route(window.location.hash);
    window.addEventListener('hashchange', onHashChange);
  });
  onCleanup(() => window.removeEventListener('hashchange', onHashChange));

  const staticPage = () => {
    const shown = page();
    return shown === 'main' ? null : shown;
  };

  const openPage = (next: StaticPage) => {
    setPage(next);
    document.documentElement.scrollTop = 0;
  };

  const returnToMain = () => {
    setPage('main');
    // Drop "#/help" so a reload lands where the person now is.
    if (routeOf(window.location.hash).kind === 'page') {
      history.replaceState(null, '', window.location.pathname + window.location.search);
    }
    mainArea?.focus();
  };

  // The report on screen: only in the compare mode and only while both
  // cards still hold the pair it was made from.
  const shownReport = () => {
    const pair = reportPair();
    const done = report();
    if (!done || !pair || mode() !== '1vs1') return null;
    return pair[0] === trackA() && pair[1] === trackB() ? done : null;
  };

  // After a change the person did not make with the focused control, focus
  // goes to what changed (the control itself may have become disabled).
  const focusSoon = (selector: string) =>
    queueMicrotask(() => requestAnimationFrame(() => mainArea?.querySelector<HTMLElement>(selector)?.focus()));

  const analyse = () => {
    const a = trackA();
    const b = trackB();
    if (analysing()) return;
    if (!a || !b) {
      setError(missingTrackText(!a, !b));
      focusSoon('.error-banner');
      return;
    }
    const mine = ++run;
    batch(() => {
      setAnalysing(true);
      setError(null);
      setReport(null);
      setReportPair(null);
      // Last run's "Done" would otherwise show as this run's first state.
      setProgress(null);
      setStartedAt(Date.now());
    });
    focusSoon('.progress-card');
    const request = {
      track_a: a.source,
      track_b: b.source,
      separate_vocals: canSeparateVocals(),
      vocals_a: null,
      vocals_b: null,
    };
    void compareTracks(request, (next) => {
      if (mine === run) setProgress(next);
    }).then((outcome) => {
      if (mine !== run) return;
      batch(() => {
        if (outcome.ok) {
          const done = outcome.value;
          setProgress({ stage: { Completed: { overall_pct: done.quaverly_score_pct } }, message: 'Done', pct: 100 });
          setVocals(lastVocals());
          setReportPair([a, b]);
          setReport(done);
        } else {
          setError(outcome.error);
        }
        setAnalysing(false);
      });
      focusSoon(outcome.ok ? '.results-area h2' : '.error-banner');
    });
  };

  const loadDemo = (preset: DemoPreset, message: string) => {
    if (analysing()) return;
    const mine = ++run;
    batch(() => {
      setAnalysing(true);
      setError(null);
      setReport(null);
      setProgress({ stage: 'Idle', message, pct: 5 });
      setStartedAt(Date.now());
    });
    void loadDemoPair(preset).then((outcome) => {
      if (mine !== run) return;
      batch(() => {
        if (outcome.ok) {
          setTrackA(demoTrack(outcome.value.track_a));
          setTrackB(demoTrack(outcome.value.track_b));
        } else {
          setError(DEMO_FAILED_PREFIX + outcome.error);
        }
        setAnalysing(false);
        setProgress(null);
      });
      focusSoon(outcome.ok ? '.compare-panel' : '.error-banner');
    });
  };

  // A saved case replaces whatever is on screen, a running comparison's
  // progress included. It holds no audio, so the listening panel stays shut
  // rather than playing the clips of another comparison.
  const openCase = (saved: SimilarityReport) => {
    run++;
    batch(() => {
      setAnalysing(false);
      setProgress(null);
      setError(null);
      setReport({ ...saved, has_overlap_audio: false });
      // It stays until the cards or the mode change, like any result; what
      // became of its vocal separation was not saved with it.
      setReportPair([trackA(), trackB()]);
      setVocals('unknown');
    });
  };

  // A folder check's row opens as a full comparison of its file against the
  // reference, measured again here so the listening panel has its clips.
  const openFromFolder = async (reference: ChosenTrack, file: File) => {
    if (analysing()) return;
    let bytes: Uint8Array;
    try {
      bytes = new Uint8Array(await file.arrayBuffer());
    } catch {
      setError(`${file.name}: the file could not be read again. Choose it in the compare mode.`);
      return;
    }
    const probed = await probeAudio(bytes);
    const source: AudioSource = { type: 'FileUpload', data: { name: file.name, bytes_b64: encodeBase64(bytes) } };
    batch(() => {
      setTrackA(reference);
      setTrackB(chosenTrack(source, probed.ok ? fileKind(probed.kind, probed.secs) : undefined));
      setMode('1vs1');
    });
    analyse();
  };

  const clear = () => {
    run++;
    batch(() => {
      setTrackA(null);
      setTrackB(null);
      setReport(null);
      setProgress(null);
      setError(null);
      setAnalysing(false);
    });
  };

  // The catalogue check hands over both tracks; the person presses Analyse.
  const compareInFull = (a: AudioSource, b: AudioSource) => {
    batch(() => {
      setTrackA(chosenTrack(a));
      setTrackB(chosenTrack(b));
      setMode('1vs1');
    });
  };

  const chooseTheme = (next: ThemeName) => {
    applyTheme(next);
    setTheme(next);
  };

  const openAbout = (returnTo: HTMLElement | undefined) => {
    aboutReturnTo = returnTo;
    // Settings closes first, so its focus hand-back happens before About
    // takes the focus.
    setSettingsOpen(false);
    setAboutOpen(true);
  };

  const pageLink = (target: StaticPage, label: string, after?: () => void) => (
    <a
      href={`#/${target}`}
      onClick={() => {
        after?.();
        openPage(target);
      }}
    >
      {label}
    </a>
  );

  const supportLink = (label = 'Support') => (
    <a href={SUPPORT_URL} target="_blank" rel="noopener noreferrer">
      {label}
    </a>
  );

  const trackColumn = (
    which: 'A' | 'B',
    subtitle: string,
    track: () => ChosenTrack | null,
    choose: (track: ChosenTrack | null) => void,
    unreleased: () => boolean,
    setUnreleased: (value: boolean) => void,
  ) => {
    const id = `unreleased-${which.toLowerCase()}`;
    return (
      <div class={`track-column track-column-${which.toLowerCase()}`}>
        <TrackInput
          which={which}
          title={`Track ${which}`}
          subtitle={subtitle}
          track={track()}
          onChoose={(next) => choose(next)}
          disabled={analysing()}
        />
        <div class="unreleased-row">
          <input
            id={id}
            type="checkbox"
            checked={unreleased()}
            onChange={(event) => setUnreleased(event.currentTarget.checked)}
          />
          <label for={id}>Unreleased</label>
          <InfoDot id={`${id}-info`} text={UNRELEASED_INFO} />
        </div>
      </div>
    );
  };

  const MainPage = () => (
    <>
      {/* The lockup carries the page's heading and its line beside the mark. */}
      <section class="hero">
        <HeroLockup />
      </section>

      <div class="mode-tabs" role="group" aria-label="What to check">
        <For each={MODES}>
          {(item) => (
            <button
              type="button"
              class="mode-pill"
              classList={{ active: mode() === item.mode }}
              aria-pressed={mode() === item.mode}
              onClick={() => setMode(item.mode)}
            >
              {item.label}
            </button>
          )}
        </For>
      </div>

      {/* Built afresh on every switch: what lives only in a panel starts empty. */}
      <Switch>
        <Match when={mode() === '1vs1'}>
          <section class="compare-panel" aria-label="Compare two tracks" tabIndex={-1}>
            <div class="track-columns">
              {trackColumn('A', 'The earlier or original track', trackA, setTrackA, unreleasedA, setUnreleasedA)}
              {trackColumn('B', 'The track to check against it', trackB, setTrackB, unreleasedB, setUnreleasedB)}
            </div>
          </section>
        </Match>
        <Match when={mode() === 'catalogue'}>
          <CatalogueCheck onCompareInFull={compareInFull} />
        </Match>
        <Match when={mode() === 'batch'}>
          <BatchScan onOpen={openFromFolder} />
        </Match>
      </Switch>

      {/* Stays built so a running comparison keeps its button state. */}
      <div class="action-controls-row" style={{ display: mode() === '1vs1' ? undefined : 'none' }}>
        <button type="button" class="btn btn-primary" disabled={analysing()} onClick={analyse}>
          {analysing() ? 'Analysing tracks...' : 'Analyse tracks'}
        </button>
        <button type="button" class="btn btn-ghost" onClick={clear}>
          Clear
        </button>
      </div>

      <Show when={error()}>
        {(text) => (
          <div class="error-banner" role="alert" tabIndex={-1}>
            <span class="error-banner-icon" aria-hidden="true">
              !
            </span>
            <span class="error-banner-text">{text()}</span>
          </div>
        )}
      </Show>

      <div class="results-area" aria-live="polite">
        <Show when={analysing()}>
          <ProgressBar progress={progress()} startedAt={startedAt()} />
        </Show>
        <Show when={shownReport()}>
          {(done) => (
            <ResultsDashboard
              report={done()}
              vocals={vocals()}
              share={
                <ShareSheet
                  report={done()}
                  onToast={showFeedback}
                  onSaved={() => setCasesVersion((v) => v + 1)}
                />
              }
              feedback={feedback()}
              player={<OverlapPlayer report={done()} />}
              charts={<ResultCharts report={done()} />}
              toneColourChart={(side) => <ToneColourChart report={done()} side={side} />}
            />
          )}
        </Show>
        <Show when={sharedResult()}>{(payload) => <SharedResult payload={payload()} report={report()} />}</Show>
        <RecentCases
          version={casesVersion()}
          onOpen={openCase}
          onRemoved={() => setCasesVersion((v) => v + 1)}
        />
      </div>

      <Disclaimer />
    </>
  );

  return (
    <div class="app-shell">
      <a
        class="skip-link"
        href="#main-content"
        onClick={(event) => {
          event.preventDefault();
          mainArea?.focus();
        }}
      >
        Skip to the main content
      </a>
      <header class="nav-bar">
        <div class="nav-brand">
          <img src="icons/quaverly-small.svg" width="28" height="28" alt="" />
          <span class="nav-title">Quaverly</span>
          <span class="beta-badge">Beta</span>
        </div>
        <div class="nav-actions">
          <For each={DEMO_BUTTONS}>
            {(demo) => (
              <button
                type="button"
                class="btn btn-ghost nav-demo"
                disabled={analysing()}
                onClick={() => loadDemo(demo.preset, demo.message)}
              >
                {demo.label}
              </button>
            )}
          </For>
          <button
            type="button"
            class="btn btn-ghost"
            ref={settingsButton}
            title="Settings"
            aria-haspopup="dialog"
            onClick={() => setSettingsOpen(true)}
          >
            Settings
          </button>
          <button
            type="button"
            class="btn btn-ghost"
            ref={aboutButton}
            title="About Quaverly"
            aria-haspopup="dialog"
            onClick={() => openAbout(aboutButton)}
          >
            About
          </button>
        </div>
      </header>

      <main class="app-main" id="main-content" ref={mainArea} tabIndex={-1}>
        <Show when={staticPage()} keyed fallback={<MainPage />}>
          {(shown) => <StaticPageView page={shown} onReturn={returnToMain} supportLink={supportLink} />}
        </Show>
      </main>

      <footer class="app-footer">
        <nav class="footer-links" aria-label="Information">
          {pageLink('help', 'Help')}
          <span aria-hidden="true">·</span>
          {supportLink()}
          <span aria-hidden="true">·</span>
          {pageLink('privacy', 'Privacy')}
          <span aria-hidden="true">·</span>
          {pageLink('terms', 'Terms')}
          <span aria-hidden="true">·</span>
          {pageLink('licences', 'Licences')}
        </nav>
      </footer>

      <Show when={settingsOpen()}>
        <Dialog id="settings-dialog" title="Settings" onClose={() => setSettingsOpen(false)} returnTo={() => settingsButton}>
          <div class="settings-group" role="group" aria-labelledby="settings-theme-label">
            <h3 id="settings-theme-label" class="settings-label">
              Theme
            </h3>
            <div class="theme-buttons">
              <For each={THEMES}>
                {(item) => (
                  <button
                    type="button"
                    class="theme-btn"
                    classList={{ active: theme() === item.theme }}
                    aria-pressed={theme() === item.theme}
                    onClick={() => chooseTheme(item.theme)}
                  >
                    {item.label}
                  </button>
                )}
              </For>
            </div>
          </div>
          <div class="dialog-actions">
            <button type="button" class="btn btn-ghost" onClick={() => openAbout(settingsButton)}>
              About Quaverly
            </button>
            <button type="button" class="btn btn-primary" onClick={() => setSettingsOpen(false)}>
              Done
            </button>
          </div>
        </Dialog>
      </Show>

      <Show when={aboutOpen()}>
        <Dialog id="about-dialog" title="Quaverly" onClose={() => setAboutOpen(false)} returnTo={() => aboutReturnTo}>
          <div class="about-body">
            <img src="icons/quaverly.svg" width="64" height="64" alt="" />
            <p class="about-version">{`Version ${QUAVERLY_VERSION}`}</p>
            <p>Compare two recordings: harmony, melody, sound, rhythm and shared audio, analysed on your device.</p>
            <p class="about-links">
              {supportLink()}
              <span aria-hidden="true">·</span>
              {pageLink('privacy', 'Privacy', () => setAboutOpen(false))}
              <span aria-hidden="true">·</span>
              {pageLink('licences', 'Licences', () => setAboutOpen(false))}
            </p>
          </div>
        </Dialog>
      </Show>
    </div>
  );
}

// The "i" beside a control: its explanation shows on hover, on focus and on
// a press (touch), and stays readable to screen readers as the button's
// description. Escape or leaving it hides it again.
function InfoDot(props: { id: string; text: string }) {
  const [open, setOpen] = createSignal(false);
  return (
    <span class="info-wrap" onMouseEnter={() => setOpen(true)} onMouseLeave={() => setOpen(false)}>
      <button
        type="button"
        class="info-dot"
        aria-label="What Unreleased means"
        aria-describedby={props.id}
        aria-expanded={open()}
        onClick={() => setOpen(!open())}
        onFocus={() => setOpen(true)}
        onBlur={() => setOpen(false)}
        onKeyDown={(event) => {
          if (event.key === 'Escape') setOpen(false);
        }}
      >
        i
      </button>
      <span id={props.id} role="tooltip" class="info-tip" classList={{ open: open() }}>
        {props.text}
      </span>
    </span>
  );
}

// A modal dialog: focus goes to its first control and stays inside while it
// is open, Escape or a click outside closes it, and the focus goes back to
// the control that opened it.
function Dialog(props: {
  id: string;
  title: string;
  onClose: () => void;
  returnTo: () => HTMLElement | undefined;
  children: JSX.Element;
}) {
  let panel: HTMLDivElement | undefined;
  const focusable = () =>
    panel
      ? [...panel.querySelectorAll<HTMLElement>('button:not([disabled]), a[href], input:not([disabled]), [tabindex="0"]')]
      : [];

  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key === 'Escape') {
      event.preventDefault();
      props.onClose();
      return;
    }
    if (event.key !== 'Tab') return;
    const items = focusable();
    if (items.length === 0) return;
    const first = items[0];
    const last = items[items.length - 1];
    const inside = panel?.contains(document.activeElement) ?? false;
    if (event.shiftKey && (document.activeElement === first || !inside)) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && (document.activeElement === last || !inside)) {
      event.preventDefault();
      first.focus();
    }
  };

  onMount(() => {
    document.addEventListener('keydown', onKeyDown);
    (focusable()[0] ?? panel)?.focus();
  });
  onCleanup(() => {
    document.removeEventListener('keydown', onKeyDown);
    props.returnTo()?.focus();
  });

  return (
    <div
      class="dialog-backdrop"
      onClick={(event) => {
        if (event.target === event.currentTarget) props.onClose();
      }}
    >
      <div
        ref={panel}
        id={props.id}
        class="dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby={`${props.id}-title`}
        tabIndex={-1}
      >
        <div class="dialog-head">
          <h2 id={`${props.id}-title`}>{props.title}</h2>
          <button type="button" class="dialog-close" aria-label="Close" onClick={() => props.onClose()}>
            ×
          </button>
        </div>
        {props.children}
      </div>
    </div>
  );
}

function StaticPageView(props: {
  page: StaticPage;
  onReturn: () => void;
  supportLink: (label?: string) => JSX.Element;
}) {
  let heading: HTMLHeadingElement | undefined;
  const title = () =>
    ({ help: 'How Quaverly works', privacy: 'Privacy policy', terms: 'Terms of use', licences: 'Licences' })[
      props.page
    ];
  // Screen readers start reading the new page instead of where the link was.
  onMount(() => heading?.focus());

  return (
    <article class="static-page card">
      <h1 ref={heading} tabIndex={-1}>
        {title()}
      </h1>
      <Switch>
        <Match when={props.page === 'help'}>
          <HelpText supportLink={props.supportLink} />
        </Match>
        <Match when={props.page === 'privacy'}>
          <p>
            Quaverly analyses your recordings on this device. The audio you compare is decoded and measured in your
            browser and is not uploaded for the comparison; the report stays here unless you choose to share it.
          </p>
          <p>
            A few optional features send a little data. A catalogue check sends our service the track's title and a
            16 kHz mono copy of its audio, to find the closest released songs. Naming a file whose name doesn't say
            what it is sends the track's acoustic fingerprint, never its audio; tick Unreleased to skip that lookup. A
            pasted song link or a typed song name is sent to song-information services (YouTube, Spotify, Apple Music)
            to read the song's name and find its preview. A copied proof link stores the result's summary inside the
            link itself, so anyone who has the link can read it.
          </p>
        </Match>
        <Match when={props.page === 'terms'}>
          <p>
            Quaverly's scores and texts are measurements of how alike two recordings are. They are not legal advice
            and not a finding of copying or of copyright infringement; for a dispute, consult a music lawyer or a
            forensic musicologist.
          </p>
          <p>
            Use only recordings that you own or are allowed to use, and respect the rights of their writers and
            performers. Quaverly is in beta and is offered as it is, without a promise that every result is complete
            or free of error.
          </p>
        </Match>
        <Match when={props.page === 'licences'}>
          <h2>Fonts</h2>
          <p>Figtree by Erik Kennedy and Cascadia Mono by Microsoft, both under the SIL Open Font License 1.1.</p>
          <h2>Audio decoding</h2>
          <p>
            FFmpeg (libavformat, libavcodec, libswresample, libavutil) and Chromaprint for the acoustic fingerprints,
            both under the GNU Lesser General Public License 2.1 or later.
          </p>
          <h2>Reference data</h2>
          <p>
            The 250 reference chart hits come from the McGill Billboard chord annotations (release 2.0) by J. A.
            Burgoyne, J. Wild and I. Fujinaga, dedicated to the public domain under CC0 1.0.
          </p>
          <h2>Models</h2>
          <p>
            {canSeparateVocals() ? 'Vocal separation runs the Spleeter two-stem models by Deezer (MIT licence). ' : ''}
            The other-version check runs the CLEWS cover-song model by Sony and the Music Technology Group of
            Universitat Pompeu Fabra (MIT licence).
          </p>
          <h2>Other software</h2>
          <p>
            SolidJS, ONNX Runtime Web, nlohmann/json, fflate, hash-wasm and the Emscripten runtime, each under the MIT
            licence.
          </p>
        </Match>
      </Switch>
      <div class="static-page-actions">
        <button type="button" class="btn btn-primary" onClick={() => props.onReturn()}>
          Return to Quaverly
        </button>
      </div>
    </article>
  );
}

function HelpText(props: { supportLink: (label?: string) => JSX.Element }) {
  return (
    <>
      <h2>What Quaverly measures</h2>
      <p>
        Quaverly compares two recordings on four counts: harmony (the chords and the movement between keys, allowing
        for a change of key), melody (the shape of the lead line), sound (tone colour and production) and the drum
        pattern. It also looks for shared recorded audio: the same recording used in both, even sped up, slowed down
        or pitch-shifted.
      </p>
      <h2>How the Quaverly score is worked out</h2>
      <p>
        The score weighs the four measures: harmony counts for 55 per cent, melody for 25, sound for 15 and the drum
        pattern for 5. When either track has little clear melody, melody's share moves to harmony. Tempo is left out,
        because the same song is often played faster or slower. A shared recording puts the score at 90 per cent or
        more.
      </p>
      <h2>How well it works</h2>
      <For each={evaluationSentences(accuracy)}>{(sentence) => <p class="help-figures">{sentence}</p>}</For>
      <h2>Matching passages</h2>
      <p>
        The three closest passages are listed with their times in both tracks, and you can listen to each pair side
        by side. A long shared chord path is checked against 250 reference chart hits, to show how common it is.
      </p>
      <h2>What it can't tell you</h2>
      <p>
        A score measures likeness, not copying. Common chord loops are shared by many songs: in the evaluation,
        {` ${highUnrelated(accuracy)} of ${accuracy.classes.unrelated.pairs} `}unrelated pairs were judged a strong
        similarity or more. Whether a song infringes depends on what is protected, whether the earlier work was
        heard and the law where you are, which no measurement can settle.
      </p>
      <h2>Privacy</h2>
      <p>
        Both recordings are decoded and analysed on this device and are not uploaded for the comparison. The privacy
        policy lists what the optional checks send.
      </p>
      <p class="help-contact">Questions or problems? Write to us through the {props.supportLink('support page')}.</p>
    </>
  );
}
