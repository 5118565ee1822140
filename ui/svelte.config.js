import adapter from '@sveltejs/adapter-static';
import {vitePreprocess} from '@sveltejs/vite-plugin-svelte';

/** @type {import('@sveltejs/kit').Config} */
export default {
  preprocess: vitePreprocess(),
  kit: {
    // One page rendered in the window only: every path falls back to index.html, which the
    // packaged asset map serves at "/".
    adapter: adapter({pages: 'build', assets: 'build', fallback: 'index.html', strict: true}),
    // Split bundles: the editor, Vim, the paste converter and language modes are loaded on demand
    // as chunks of their own, so the main route stays small.
    output: {bundleStrategy: 'split'},
    // The page that holds the command bridge runs only its own scripts: SvelteKit hashes its inline
    // boot script into the policy, so a note's markup that slips past a sanitiser cannot run.
    csp: {
      mode: 'hash',
      directives: {'script-src': ['self'], 'object-src': ['none'], 'base-uri': ['none']},
    },
  },
};
