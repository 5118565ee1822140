// Checks the build layout that the packaged asset map expects and prints the size of the main
// route, raw and compressed: the entry page, the client entries, the route nodes and everything
// they import statically, with their styles. Chunks loaded on demand (the editor, Vim, the paste
// converter, language modes) are listed apart and do not count against the budget.
import {readFileSync, readdirSync, statSync, existsSync} from 'node:fs';
import {join} from 'node:path';
import {gzipSync, brotliCompressSync, constants} from 'node:zlib';

const root = new URL('../', import.meta.url).pathname;
const out = join(root, 'build');
const need = ['index.html', '_app/version.json'];
for (const f of need) if (!existsSync(join(out, f))) throw new Error(`build is missing ${f}`);
const version = JSON.parse(readFileSync(join(out, '_app/version.json'), 'utf8'));
if (typeof version.version !== 'string' || !/^\d+$/.test(version.version))
  throw new Error('_app/version.json must hold the build time in milliseconds as text');

const index = readFileSync(join(out, 'index.html'), 'utf8');
if (
  !/<meta http-equiv="content-security-policy" content="[^"]*script-src 'self' 'sha256-/.test(index)
)
  throw new Error('index.html must carry the content security policy with the boot script hash');

const manifestPath = join(root, '.svelte-kit/output/client/.vite/manifest.json');
const manifest = JSON.parse(readFileSync(manifestPath, 'utf8'));
const starts = Object.keys(manifest).filter(
  (k) => manifest[k].isEntry || /\/client-optimized\/nodes\/\d+\.js$/.test(k),
);
const main = new Set(['index.html']);
const seen = new Set();
const visit = (key) => {
  if (seen.has(key)) return;
  seen.add(key);
  const chunk = manifest[key];
  if (!chunk) throw new Error(`the build manifest has no chunk ${key}`);
  main.add(chunk.file);
  for (const css of chunk.css ?? []) main.add(css);
  for (const dep of chunk.imports ?? []) visit(dep);
};
starts.forEach(visit);

const walk = (dir) =>
  readdirSync(dir).flatMap((n) => {
    const p = join(dir, n);
    return statSync(p).isDirectory() ? walk(p) : [p];
  });
const measure = (files) => {
  let raw = 0,
    gz = 0,
    br = 0;
  for (const f of files) {
    const b = readFileSync(join(out, f));
    raw += b.length;
    gz += gzipSync(b, {level: 9}).length;
    br += brotliCompressSync(b, {params: {[constants.BROTLI_PARAM_QUALITY]: 11}}).length;
  }
  return {raw, gz, br};
};
const kb = (n) => (n / 1024).toFixed(1);

for (const f of main) if (!existsSync(join(out, f))) throw new Error(`build is missing ${f}`);
const {raw, gz, br} = measure(main);
console.log(
  `main route: ${main.size} files, ${kb(raw)} KiB raw, ${kb(gz)} KiB gzip, ${kb(br)} KiB brotli`,
);
const lazy = walk(join(out, '_app/immutable'))
  .map((p) => p.slice(out.length + 1))
  .filter((p) => /\.(js|css)$/.test(p) && !main.has(p));
const lazySizes = lazy.map((f) => ({f, ...measure([f])})).sort((a, b) => b.raw - a.raw);
const total = measure(lazy);
console.log(`on demand: ${lazy.length} files, ${kb(total.raw)} KiB raw, ${kb(total.gz)} KiB gzip`);
for (const {f, raw: r, gz: g} of lazySizes.slice(0, 5))
  console.log(`  ${f}: ${kb(r)} KiB raw, ${kb(g)} KiB gzip`);
if (gz > 500 * 1024) throw new Error('the main route exceeds 500 KB compressed');
