// Checks the build layout that the packaged asset map expects and prints the size of the main
// route (the entry page with the scripts and styles it loads), raw and compressed.
import {readFileSync, readdirSync, statSync, existsSync} from 'node:fs';
import {join} from 'node:path';
import {gzipSync, brotliCompressSync, constants} from 'node:zlib';

const out = new URL('../build/', import.meta.url).pathname;
const need = ['index.html', '_app/version.json'];
for (const f of need) if (!existsSync(join(out, f))) throw new Error(`build is missing ${f}`);
const version = JSON.parse(readFileSync(join(out, '_app/version.json'), 'utf8'));
if (typeof version.version !== 'string' || !/^\d+$/.test(version.version))
  throw new Error('_app/version.json must hold the build time in milliseconds as text');

const walk = (dir) =>
  readdirSync(dir).flatMap((n) => {
    const p = join(dir, n);
    return statSync(p).isDirectory() ? walk(p) : [p];
  });
const files = [
  join(out, 'index.html'),
  ...walk(join(out, '_app/immutable')).filter((p) => /\.(js|css)$/.test(p)),
];
let raw = 0,
  gz = 0,
  br = 0;
for (const f of files) {
  const b = readFileSync(f);
  raw += b.length;
  gz += gzipSync(b, {level: 9}).length;
  br += brotliCompressSync(b, {params: {[constants.BROTLI_PARAM_QUALITY]: 11}}).length;
}
const kb = (n) => (n / 1024).toFixed(1);
console.log(
  `main route: ${files.length} files, ${kb(raw)} KiB raw, ${kb(gz)} KiB gzip, ${kb(br)} KiB brotli`,
);
if (gz > 500 * 1024) throw new Error('the main route exceeds 500 KB compressed');
