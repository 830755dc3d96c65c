// "Recent comparisons": the cases kept in this browser (and an account's
// synced ones), reopened as the result on screen without analysing again.
import { createResource, For, Show } from 'solid-js';
import type { CaseEntry } from '../../page/scripts/quaverly_features/case_library';
import { fixed } from '../format';
import type { SimilarityReport } from '../records';
import { parseReport } from '../service';
import { sharing } from '../sharing';

const isCase = (value: unknown): value is CaseEntry => {
  if (typeof value !== 'object' || value === null) return false;
  const c = value as Record<string, unknown>;
  return (
    typeof c.id === 'number' &&
    typeof c.saved === 'number' &&
    typeof c.a === 'string' &&
    typeof c.b === 'string' &&
    typeof c.score === 'number' &&
    typeof c.verdict === 'string'
  );
};

// An unreadable answer is an empty list.
export function parseCases(text: unknown): CaseEntry[] {
  if (typeof text !== 'string') return [];
  try {
    const value: unknown = JSON.parse(text);
    return Array.isArray(value) ? value.filter(isCase) : [];
  } catch {
    return [];
  }
}

export const caseMeta = (c: CaseEntry): string =>
  `${fixed(c.score, 0)}% · ${c.verdict} · ${new Date(c.saved).toLocaleString('en-AU')}`;

async function loadList(): Promise<CaseEntry[]> {
  try {
    return parseCases(await sharing().listCases?.());
  } catch {
    return [];
  }
}

export function RecentCases(props: {
  // Raised after a save or a removal.
  version: number;
  onOpen: (report: SimilarityReport) => void;
  onRemoved: () => void;
}) {
  const [cases] = createResource(() => props.version, loadList, { initialValue: [] });

  const open = async (id: number) => {
    let text: unknown = '';
    try {
      text = await sharing().loadCase?.(id);
    } catch {
      return;
    }
    const report = parseReport(text);
    if (report) props.onOpen(report);
  };

  const remove = async (id: number) => {
    try {
      await sharing().deleteCase?.(id);
    } catch {
      // The case stays in the list after the reload.
    }
    props.onRemoved();
  };

  return (
    <Show when={cases().length > 0}>
      <details class="card recent-cases">
        <summary class="recent-cases-title">{`Recent comparisons (${cases().length})`}</summary>
        <p class="recent-cases-note">
          Kept in this browser only (results, not the audio). Reopening one shows the saved result; to listen to the
          passages, analyse the tracks again.
        </p>
        <ul class="recent-cases-list">
          <For each={cases()}>
            {(c) => (
              <li class="recent-case">
                <button type="button" class="recent-case-open" onClick={() => void open(c.id)}>
                  <span class="recent-case-names">{`${c.a} vs ${c.b}`}</span>
                  <span class="recent-case-meta tabular">{caseMeta(c)}</span>
                </button>
                <button
                  type="button"
                  class="btn btn-secondary recent-case-remove"
                  aria-label="Remove this comparison"
                  onClick={() => void remove(c.id)}
                >
                  Remove
                </button>
              </li>
            )}
          </For>
        </ul>
      </details>
    </Show>
  );
}
