// The engine worker's golden outputs (golden.sh runs it); not a test.
import { defineConfig } from 'vitest/config';

export default defineConfig({
  test: { include: ['tools/golden/worker_golden.test.ts'], environment: 'node', testTimeout: 600_000 },
});
