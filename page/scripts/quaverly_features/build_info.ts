// What the page scripts know about their build: the query that keeps a
// cached worker of an earlier build from starting, and where the page runs.

// "?v=" and the build hash from the script's own hashed file name.
export function buildQuery(scriptAddress: string): string {
  const match = /-([0-9a-f]{8,})\.js/.exec(scriptAddress);
  return match ? `?v=${match[1]}` : '';
}

// The desktop shell's command bridge, as the shell installs it in the page.
export const NATIVE_BRIDGE = '__QUAVERLY_NATIVE__';

export function buildTarget(page: Record<string, unknown>): string {
  const store = page.__QUAVERLY_STORE__;
  if (typeof store === 'string') return `store-${store}`;
  if (page[NATIVE_BRIDGE] !== undefined && page[NATIVE_BRIDGE] !== null) return 'app';
  return 'web';
}
