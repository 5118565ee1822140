import adapter from '@sveltejs/adapter-static';
import {vitePreprocess} from '@sveltejs/vite-plugin-svelte';

/** @type {import('@sveltejs/kit').Config} */
export default {
  preprocess: vitePreprocess(),
  kit: {
    // One page rendered in the window only: every path falls back to index.html, which the
    // packaged asset map serves at "/".
    adapter: adapter({pages: 'build', assets: 'build', fallback: 'index.html', strict: true}),
    output: {bundleStrategy: 'single'},
  },
};
