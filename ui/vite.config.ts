import {sveltekit} from '@sveltejs/kit/vite';
import {defineConfig} from 'vitest/config';

export default defineConfig({
  plugins: [sveltekit()],
  // Component tests mount into jsdom, which needs Svelte's client runtime.
  resolve: process.env.VITEST ? {conditions: ['browser']} : undefined,
  build: {target: 'es2022', reportCompressedSize: false},
  // `make test` runs these beside the C++ suite on as few as two cores: a test that mounts
  // editors may take several seconds there, so the per-test limit catches hangs, not slowness.
  // Two worker processes at most: with a worker per core beside a build, the main process that
  // takes the workers' reports in gets so little time that a report waits past Vitest's own
  // limit ("Timeout calling onTaskUpdate") although every test passed.
  test: {
    include: ['tests/**/*.test.ts'],
    environment: 'node',
    testTimeout: 30_000,
    pool: 'forks',
    maxWorkers: 2,
    minWorkers: 1,
  },
});
