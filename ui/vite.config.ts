import {sveltekit} from '@sveltejs/kit/vite';
import {defineConfig} from 'vitest/config';

export default defineConfig({
  plugins: [sveltekit()],
  // Component tests mount into jsdom, which needs Svelte's client runtime.
  resolve: process.env.VITEST ? {conditions: ['browser']} : undefined,
  build: {target: 'es2022', reportCompressedSize: false},
  test: {include: ['tests/**/*.test.ts'], environment: 'node'},
});
