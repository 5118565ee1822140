// Bundles the capture page script (capture/entry.ts) into one immediately invoked function, its
// libraries' licence notices at its head, for the native build to compile in.
//
//   node scripts/build-capture.mjs [OUT]   (default capture/dist/capture.js)
import {build} from 'esbuild';
import {mkdirSync, readFileSync, writeFileSync} from 'node:fs';
import {dirname, join} from 'node:path';
import {fileURLToPath} from 'node:url';

const ui = join(dirname(fileURLToPath(import.meta.url)), '..');
const out = process.argv[2] ?? join(ui, 'capture/dist/capture.js');

const libraries = [
  ['@mozilla/readability', 'LICENSE.md'],
  ['turndown', 'LICENSE'],
  ['turndown-plugin-gfm', 'LICENSE'],
];

export function licenceBanner() {
  const parts = libraries.map(([name, file]) => {
    const pkg = JSON.parse(readFileSync(join(ui, 'node_modules', name, 'package.json'), 'utf8'));
    const text = readFileSync(join(ui, 'node_modules', name, file), 'utf8').trim();
    return `${name} ${pkg.version}\n\n${text}`;
  });
  const body = parts.join('\n\n----\n\n').replaceAll('*/', '* /');
  return (
    '/*!\n * Tavlo capture script. It bundles:\n *\n' +
    body
      .split('\n')
      .map((line) => (line ? ` * ${line}` : ' *'))
      .join('\n') +
    '\n */'
  );
}

export async function bundleCapture() {
  const result = await build({
    entryPoints: [join(ui, 'capture/entry.ts')],
    bundle: true,
    format: 'iife',
    platform: 'browser',
    target: 'es2020',
    minify: true,
    legalComments: 'none',
    banner: {js: licenceBanner()},
    write: false,
  });
  return result.outputFiles[0].text;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  mkdirSync(dirname(out), {recursive: true});
  writeFileSync(out, await bundleCapture());
}
