// The case library: finished reports kept in this browser's database (never
// the audio), the newest CASE_LIMIT of them, merged with the account's synced
// copy when one exists. Every failure is quiet: a private window that refuses
// the database saves nothing and lists only the synced cases.
import { isObject } from '../../../shared-ts/values';

export const CASE_DB = 'quaverly-cases';
export const CASE_STORE = 'cases';
export const CASE_LIMIT = 20;

export interface CaseRecord {
  saved: number;
  report: string;
}

export interface CaseEntry {
  id: number;
  saved: number;
  a: string;
  b: string;
  score: number;
  verdict: string;
}

export type SyncedEntry = Omit<CaseEntry, 'id'>;

// The account's case store; absent (or not enabled) until someone signs in.
export interface SyncedCaseStore {
  enabled?(): boolean;
  put(saved: number, reportJson: string): Promise<unknown>;
  list(): Promise<unknown>;
  get(saved: number): Promise<unknown>;
  remove(saved: number): Promise<unknown>;
}

export interface LocalCaseStore {
  add(record: CaseRecord): Promise<number>;
  keys(): Promise<number[]>;
  all(): Promise<{ id: number; record: CaseRecord }[]>;
  get(id: number): Promise<CaseRecord | undefined>;
  remove(id: number): Promise<void>;
}

const text = (value: unknown, fallback: string) => (typeof value === 'string' && value ? value : fallback);

// One listed case from whatever was kept, with the defaults for what is missing.
const listed = (saved: number, kept: { a?: unknown; b?: unknown; score?: unknown; verdict?: unknown }): SyncedEntry => ({
  saved,
  a: text(kept.a, 'Track A'),
  b: text(kept.b, 'Track B'),
  score: typeof kept.score === 'number' && Number.isFinite(kept.score) ? kept.score : 0,
  verdict: text(kept.verdict, ''),
});

export function caseEntry(id: number, record: CaseRecord): CaseEntry {
  let report: unknown = null;
  try {
    report = JSON.parse(record.report);
  } catch {
    // Listed with the defaults below.
  }
  const r = isObject(report) ? report : {};
  const meta = (key: string) => (isObject(r[key]) ? (r[key] as Record<string, unknown>) : {});
  return {
    id,
    ...listed(record.saved, {
      a: meta('track_a_meta').filename,
      b: meta('track_b_meta').filename,
      score: r.quaverly_score_pct,
      verdict: r.quaverly_verdict_label,
    }),
  };
}

// Keys to delete so only the newest `limit` stay (keys grow with each save).
export function keysBeyondLimit(keys: number[], limit = CASE_LIMIT): number[] {
  const sorted = [...keys].sort((x, y) => x - y);
  return sorted.slice(0, Math.max(0, sorted.length - limit));
}

function syncedEntries(answer: unknown): SyncedEntry[] {
  if (!Array.isArray(answer)) return [];
  return answer
    .filter(isObject)
    .flatMap((e) => (typeof e.saved === 'number' && Number.isFinite(e.saved) && e.saved > 0 ? [listed(e.saved, e)] : []));
}

// Local entries win over synced ones saved at the same moment; synced-only
// cases get the negative of their time as their id.
export function mergeCases(local: CaseEntry[], synced: unknown): CaseEntry[] {
  const localTimes = new Set(local.map((e) => e.saved));
  const seen = new Set<number>();
  const extra: CaseEntry[] = [];
  for (const e of syncedEntries(synced)) {
    if (localTimes.has(e.saved) || seen.has(e.saved)) continue;
    seen.add(e.saved);
    extra.push({ id: -e.saved, ...e });
  }
  return [...local, ...extra].sort((x, y) => y.saved - x.saved || y.id - x.id);
}

export interface CaseLibrary {
  saveCase(reportJson: string): Promise<boolean>;
  listCases(): Promise<string>;
  loadCase(id: number): Promise<string>;
  deleteCase(id: number): Promise<boolean>;
}

export function createCaseLibrary(
  local: () => Promise<LocalCaseStore | null>,
  synced: () => SyncedCaseStore | null,
  now: () => number = Date.now,
): CaseLibrary {
  const store = () => {
    const s = synced();
    try {
      return s && (s.enabled ? s.enabled() : true) ? s : null;
    } catch {
      return null;
    }
  };
  const quietly = async <T>(work: () => Promise<T>, fallback: T): Promise<T> => {
    try {
      return await work();
    } catch {
      return fallback;
    }
  };

  return {
    async saveCase(reportJson) {
      if (typeof reportJson !== 'string') return false;
      const saved = now();
      const ok = await quietly(async () => {
        const db = await local();
        if (!db) return false;
        await db.add({ saved, report: reportJson });
        for (const key of keysBeyondLimit(await db.keys())) await db.remove(key);
        return true;
      }, false);
      if (!ok) return false;
      const shared = store();
      if (shared) void quietly(() => shared.put(saved, reportJson), undefined);
      return true;
    },

    async listCases() {
      const mine = await quietly(async () => {
        const db = await local();
        return db ? (await db.all()).map((row) => caseEntry(row.id, row.record)) : [];
      }, [] as CaseEntry[]);
      const shared = store();
      const theirs = shared ? await quietly(() => shared.list(), []) : [];
      return JSON.stringify(mergeCases(mine, theirs));
    },

    async loadCase(id) {
      if (typeof id !== 'number' || !Number.isFinite(id) || id === 0) return '';
      if (id < 0) {
        const shared = store();
        if (!shared) return '';
        const answer = await quietly(() => shared.get(-id), '');
        return typeof answer === 'string' ? answer : '';
      }
      return quietly(async () => (await (await local())?.get(id))?.report ?? '', '');
    },

    async deleteCase(id) {
      if (typeof id !== 'number' || !Number.isFinite(id) || id === 0) return false;
      const shared = store();
      if (id < 0) {
        if (!shared) return false;
        return quietly(async () => {
          const answer = await shared.remove(-id);
          return answer !== false;
        }, false);
      }
      return quietly(async () => {
        const db = await local();
        if (!db) return false;
        const record = await db.get(id);
        await db.remove(id);
        if (record && shared) void quietly(() => shared.remove(record.saved), undefined);
        return true;
      }, false);
    },
  };
}

// --- The browser's database -------------------------------------------------

const request = <T>(req: IDBRequest<T>) =>
  new Promise<T>((resolve, reject) => {
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error);
  });

export function openIndexedCases(factory: IDBFactory | undefined): () => Promise<LocalCaseStore | null> {
  let opened: Promise<IDBDatabase | null> | null = null;
  const database = () => {
    opened ??= new Promise<IDBDatabase | null>((resolve) => {
      if (!factory) return resolve(null);
      try {
        const req = factory.open(CASE_DB, 1);
        req.onupgradeneeded = () => {
          if (!req.result.objectStoreNames.contains(CASE_STORE)) {
            req.result.createObjectStore(CASE_STORE, { keyPath: 'id', autoIncrement: true });
          }
        };
        req.onsuccess = () => resolve(req.result);
        req.onerror = () => resolve(null);
        req.onblocked = () => resolve(null);
      } catch {
        resolve(null);
      }
    }).then((db) => {
      // Try again next time rather than remembering a refusal for good.
      if (!db) opened = null;
      return db;
    });
    return opened;
  };
  const cases = async (mode: IDBTransactionMode) => {
    const db = await database();
    if (!db) throw new Error('no database');
    return db.transaction(CASE_STORE, mode).objectStore(CASE_STORE);
  };
  const store: LocalCaseStore = {
    add: async (record) => Number(await request((await cases('readwrite')).add({ ...record }))),
    keys: async () => (await request((await cases('readonly')).getAllKeys())).map(Number),
    all: async () => {
      const rows = (await request((await cases('readonly')).getAll())) as (CaseRecord & { id: number })[];
      return rows
        .filter((row) => typeof row.saved === 'number' && typeof row.report === 'string')
        .map((row) => ({ id: row.id, record: { saved: row.saved, report: row.report } }));
    },
    get: async (id) => {
      const row = (await request((await cases('readonly')).get(id))) as (CaseRecord & { id: number }) | undefined;
      return row && typeof row.report === 'string' ? { saved: row.saved, report: row.report } : undefined;
    },
    remove: async (id) => {
      await request((await cases('readwrite')).delete(id));
    },
  };
  return async () => ((await database()) ? store : null);
}
