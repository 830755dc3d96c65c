// The "Share or save" sheet of the headline card: card set-up and preview,
// social links, and the options that copy, save, print or sign the result.
import { createEffect, createSignal, For, on, onCleanup, Show } from 'solid-js';
import type { SimilarityReport } from '../records';
import { SOCIAL_HOSTS } from '../share_settings';
import {
  type CardSetup,
  type CardSize,
  downloadCheckRecord,
  RECORD_DONE,
  RECORD_FAILED,
  shareStore,
  shareSummary,
  shareText,
  sharing,
  socialSites,
  START_SETUP,
} from '../sharing';

const SIZES: readonly { size: CardSize; label: string }[] = [
  { size: 'wide', label: 'Wide' },
  { size: 'square', label: 'Square' },
  { size: 'story', label: 'Story' },
];

const TOAST_MS = 2500;
const RECORD_TOAST_MS = 4000;

export const OPTIONS = {
  copyCard: ['Copy result card', 'An image of the score to paste into a message or post'],
  downloadCard: ['Download result card', 'The same image, saved as a PNG file'],
  copyLink: ['Copy link', "A short link that opens this result's page; only its scores and the names shown are stored"],
  record: [
    'Download signed check record',
    "A record of what was checked and what came out, signed by the service so anyone can confirm on its /verify page that it is unaltered. It is not a finding about copying.",
  ],
  table: ['Copy as a table', 'The scores as Markdown, for forums, GitHub or notes'],
  print: ['Print or save as PDF', "The full report, through your browser's print window"],
  save: ['Save to case library', 'Keep this comparison in this browser to come back to'],
} as const;

export function ShareSheet(props: {
  report: SimilarityReport;
  // Shows a message in the score card for the given time.
  onToast: (text: string, ms: number) => void;
  // A case was saved: the recent list reloads.
  onSaved: () => void;
}) {
  const [open, setOpen] = createSignal(false);
  const [setup, setSetup] = createSignal<CardSetup>({ ...START_SETUP });
  const [preview, setPreview] = createSignal('');
  const [address, setAddress] = createSignal<string | null>(null);
  let run = 0;
  let dialog: HTMLDialogElement | undefined;
  let opener: HTMLButtonElement | undefined;

  const summary = () => shareSummary(props.report, setup());
  const text = () => shareText(props.report, setup().names);
  // The engine's clips belong to this report only when it just made them.
  const clips = () => props.report.has_overlap_audio === true;

  // "" when the page script cannot pack it; never a thrown error.
  const packed = (current: ReturnType<typeof summary>) => {
    try {
      return sharing().encodeProofHash?.(current) ?? '';
    } catch {
      return '';
    }
  };

  // Each refresh stores the summary; only the newest may set the address.
  const refresh = () => {
    const current = summary();
    const mine = ++run;
    const q = sharing();
    void Promise.resolve(q.debateCardDataUrl?.(current, clips()) ?? '').then((url) => {
      if (mine === run) setPreview(url ?? '');
    });
    const hash = packed(current);
    const fallback = () => (hash && q.proofUrl ? q.proofUrl(hash) : null);
    const store = shareStore();
    const saved = store ? Promise.resolve().then(() => store.save(current)) : Promise.reject(new Error('no store'));
    void saved
      .then((id) => (typeof id === 'string' && id ? store!.link(id) : fallback()))
      .catch(() => fallback())
      .then((next) => {
        if (mine === run && next) setAddress(next);
      });
  };

  // Another report on screen (a reopened case replaces the one shown):
  // the sheet starts again from its start values.
  createEffect(
    on(
      () => props.report,
      () => {
        run++;
        close();
        setSetup({ ...START_SETUP });
        setPreview('');
        setAddress(null);
      },
      { defer: true },
    ),
  );

  createEffect(on([open, setup], ([isOpen]) => {
    if (isOpen) refresh();
  }));

  const show = () => {
    setOpen(true);
    if (dialog && typeof dialog.showModal === 'function' && !dialog.open) dialog.showModal();
    else dialog?.setAttribute('open', '');
    dialog?.focus();
  };
  const close = () => {
    if (!open()) return;
    setOpen(false);
    if (dialog?.open) {
      if (typeof dialog.close === 'function') dialog.close();
      else dialog.removeAttribute('open');
    }
    opener?.focus();
  };
  onCleanup(() => {
    run++;
  });

  const toast = (message: string, ms = TOAST_MS) => props.onToast(message, ms);
  const choose = (work: () => unknown) => {
    close();
    void work();
  };

  const options: { key: keyof typeof OPTIONS; act: () => unknown }[] = [
    {
      key: 'copyCard',
      act: async () => {
        await sharing().copyDebateCardPng?.(summary(), clips());
        toast('Card copied to clipboard');
      },
    },
    {
      key: 'downloadCard',
      act: async () => {
        await sharing().downloadDebateCardPng?.(summary(), clips());
        toast('PNG card downloaded');
      },
    },
    {
      key: 'copyLink',
      act: async () => {
        const known = address();
        if (known) {
          try {
            await navigator.clipboard.writeText(known);
          } catch {
            // The toast still says what was meant; a refused clipboard has no other place to report.
          }
          toast('Link copied');
          return;
        }
        await sharing().copyProofPermalink?.(packed(summary()));
        toast('Proof permalink copied');
      },
    },
    {
      key: 'record',
      act: async () => {
        const ok = await downloadCheckRecord(props.report, new Date());
        toast(ok ? RECORD_DONE : RECORD_FAILED, RECORD_TOAST_MS);
      },
    },
    {
      key: 'table',
      act: async () => {
        await sharing().copyMarkdownTable?.(summary());
        toast('Markdown table copied');
      },
    },
    { key: 'print', act: () => window.print() },
    {
      key: 'save',
      act: async () => {
        await sharing().saveCase?.(JSON.stringify(props.report));
        toast('Saved to your case library');
        props.onSaved();
      },
    },
  ];

  const canShareNative = () => sharing().canShareNative?.() === true;

  return (
    <>
      <button
        type="button"
        class="btn btn-share-open"
        aria-haspopup="dialog"
        ref={opener}
        onClick={show}
      >
        Share or save
      </button>
      <dialog
        ref={dialog}
        class="share-sheet"
        aria-labelledby="share-sheet-title"
        tabIndex={-1}
        onCancel={(event) => {
          event.preventDefault();
          close();
        }}
        onClick={(event) => {
          // A click on the backdrop lands on the dialog itself.
          if (event.target === event.currentTarget) close();
        }}
      >
        <Show when={open()}>
          <div class="share-sheet-body">
            <div class="dialog-head">
              <h2 id="share-sheet-title">Share or save this result</h2>
              <button type="button" class="dialog-close" aria-label="Close" onClick={close}>
                ×
              </button>
            </div>

            <div class="share-setup">
              <div class="share-sizes" role="radiogroup" aria-label="Card size">
                <span class="share-setup-label">Card size</span>
                <For each={SIZES}>
                  {(item) => (
                    <button
                      type="button"
                      role="radio"
                      class="share-size"
                      classList={{ active: setup().size === item.size }}
                      aria-checked={setup().size === item.size}
                      onClick={() => setSetup((s) => ({ ...s, size: item.size }))}
                    >
                      {item.label}
                    </button>
                  )}
                </For>
              </div>
              <label class="share-toggle">
                <input
                  type="checkbox"
                  checked={setup().names}
                  onChange={(event) => setSetup((s) => ({ ...s, names: event.currentTarget.checked }))}
                />
                Song names
              </label>
              <label class="share-toggle">
                <input
                  type="checkbox"
                  checked={setup().details}
                  onChange={(event) => setSetup((s) => ({ ...s, details: event.currentTarget.checked }))}
                />
                Detail scores
              </label>
            </div>

            <figure class="share-card-preview" classList={{ [`share-card-${setup().size}`]: true }}>
              <Show when={preview()} fallback={<div class="share-card-placeholder" aria-hidden="true" />}>
                {(src) => <img src={src()} alt={`Result card: ${text()}`} />}
              </Show>
            </figure>

            <div class="share-social">
              <span class="share-setup-label">Share to</span>
              <div class="share-social-links">
                <For each={socialSites(SOCIAL_HOSTS)}>
                  {(site) => (
                    <a
                      class="share-social-link"
                      href={site.href(address() ?? '', text())}
                      target="_blank"
                      rel="noopener"
                      aria-disabled={address() ? undefined : 'true'}
                      onClick={(event) => {
                        if (!address()) event.preventDefault();
                      }}
                    >
                      {site.name}
                    </a>
                  )}
                </For>
                <Show when={canShareNative()}>
                  <button
                    type="button"
                    class="share-social-link share-social-more"
                    onClick={() => choose(() => sharing().shareNative?.(summary(), address() ?? '', text(), clips()))}
                  >
                    More…
                  </button>
                </Show>
              </div>
            </div>

            <ul class="share-options">
              <For each={options}>
                {(option) => (
                  <li>
                    <button type="button" class="share-option" onClick={() => choose(option.act)}>
                      <span class="share-option-name">{OPTIONS[option.key][0]}</span>
                      <span class="share-option-text">{OPTIONS[option.key][1]}</span>
                    </button>
                  </li>
                )}
              </For>
            </ul>
          </div>
        </Show>
      </dialog>
    </>
  );
}
