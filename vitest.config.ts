// Unit tests: the worker and page scripts under Node with the real engine
// module (built by scripts/wasm-build.sh); the user interface in jsdom.
import solid from 'vite-plugin-solid';
import { defineConfig } from 'vitest/config';
import { accuracyPlugin } from './tools/web/accuracy.mjs';

export default defineConfig({
  plugins: [solid(), accuracyPlugin()],
  test: {
    testTimeout: 120_000,
    hookTimeout: 120_000,
    pool: 'forks',
    projects: [
      {
        extends: true,
        test: {
          name: 'engine',
          include: ['shared-ts/tests/**/*.test.ts', 'audio-worker/web/tests/**/*.test.ts', 'stem-worker/web/tests/**/*.test.ts', 'page/scripts/tests/**/*.test.ts'],
          environment: 'node',
        },
      },
      {
        extends: true,
        test: { name: 'ui', include: ['ui-wasm/**/*.test.{ts,tsx}'], environment: 'jsdom' },
      },
    ],
  },
});
