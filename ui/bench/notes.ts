// The dense generated note the timing runs type into: every construct the preview draws.
const SECTION = [
  '## Section {n}',
  '',
  'A paragraph with *emphasis*, **strong**, `code`, $x_{n}^2$ and [a link](https://example.org/{n})',
  'that goes on with [[note-{n}|a wiki link]], #tag{n} and <b>inline html</b> to the end.',
  '',
  '- [ ] open task {n}',
  '- [x] done task {n}',
  '  - nested item with ~~strike~~',
  '1. first',
  '2. second',
  '',
  '| col a | col b | col c |',
  '|:------|:-----:|------:|',
  '| {n} | *x* | `y` |',
  '| 2 | 3 | 4 |',
  '',
  '```js',
  'const value = {n};',
  'console.log(value);',
  '```',
  '',
  '> [!note] Callout {n}',
  '> body line',
  '',
  '$$',
  'e = mc^{n}',
  '$$',
  '',
  '***',
  '',
].join('\n');

export function note(size: number): string {
  const parts = ['---', 'title: Generated', 'tags: [a, b]', '---', '# Dense note', ''];
  let length = 0;
  for (let n = 0; length < size; n++) {
    const s = SECTION.replaceAll('{n}', String(n));
    parts.push(s);
    length += s.length + 1;
  }
  return parts.join('\n');
}
