// Plain-value helpers that the workers and the page share.

// A result or the user-facing text of why there is none.
export type Outcome<T> = { ok: true; value: T } | { ok: false; error: string };

// A JSON object (not null, not an array).
export function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}
