// Timing runs, kept out of `npm test`: `npx vitest run -c bench/vitest.config.ts`.
import {defineConfig} from 'vitest/config';
import base from '../vite.config';

export default defineConfig({
  ...base,
  test: {
    ...base.test,
    include: ['bench/**/*.bench.test.ts'],
    testTimeout: 600_000,
    // Lets a bench collect garbage between timed runs.
    pool: 'forks',
    poolOptions: {forks: {execArgv: ['--expose-gc']}},
  },
});
