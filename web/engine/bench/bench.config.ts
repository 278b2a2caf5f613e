// `npm run bench`: the engine's speed figures, printed against their targets. Not part of `npm test`.
import { defineConfig } from 'vitest/config';

export default defineConfig({
  test: {
    root: new URL('../..', import.meta.url).pathname,
    include: ['engine/bench/*.bench.ts', 'engine/bench/*.bench.tsx'],
    environment: 'node',
    testTimeout: 600_000,
    fileParallelism: false,
  },
});
