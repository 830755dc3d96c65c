// Unit tests of the worker and page scripts, under Node with the real
// engine module (built by scripts/wasm-build.sh).
import { defineConfig } from 'vitest/config';

export default defineConfig({
  test: {
    include: ['audio-worker/web/tests/**/*.test.ts', 'page/scripts/tests/**/*.test.ts'],
    environment: 'node',
    testTimeout: 120_000,
    hookTimeout: 120_000,
    pool: 'forks',
  },
});
