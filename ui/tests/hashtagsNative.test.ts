// The editor's hashtag scanner against the native one, on random Markdown built from the pieces
// that decide what a tag is (code spans and fences, brackets, link destinations, reference
// definitions, escapes, white space): each note is saved through tavlo-invoke, and the tags the
// native note list gives it must be the ones the editor finds. The seed is printed; a failure
// names it and the note's text.

import {execFileSync} from 'node:child_process';
import {existsSync, mkdtempSync, rmSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {join, resolve} from 'node:path';
import {afterAll, beforeAll, describe, expect, it} from 'vitest';
import {extractHashtags} from '../src/lib/editor/links/wikiLinks';
import type {NoteList} from '../src/lib/ipc/types';
import {seededRandom} from './previewSupport';

const invokeBinary = process.env.TAVLO_INVOKE ?? resolve(__dirname, '../../build/bin/tavlo-invoke');

const PIECES = [
  '#tag',
  '#Tag-2',
  '#a/b_c',
  '#',
  '##x',
  '(',
  ')',
  '[',
  ']',
  '](',
  '[[',
  ']]',
  '`',
  '``',
  '\\',
  '<',
  '>',
  ':',
  ' ',
  ' ',
  '\t',
  '\u00a0',
  'x',
  'word',
  '(#frag)',
  '[text](#dest)',
  '[#shown](#hidden "t #t")',
  '[[#Heading]]',
  '![i](p#q)',
];
const LINE_STARTS = ['', '', '', '   ', '    ', '\t', '[ref]: ', '  [r]:  <', '```', '~~~', '> '];

function randomNote(next: () => number): string {
  const pick = <T>(list: readonly T[]) => list[Math.floor(next() * list.length)];
  const lines: string[] = [];
  const count = 1 + Math.floor(next() * 8);
  for (let l = 0; l < count; l++) {
    let line = pick(LINE_STARTS);
    const pieces = Math.floor(next() * 10);
    for (let p = 0; p < pieces; p++) line += pick(PIECES);
    lines.push(line);
  }
  return lines.join(next() < 0.2 ? '\r\n' : '\n');
}

describe.skipIf(!existsSync(invokeBinary))('hashtags: the editor and the native side agree', () => {
  let appData = '';
  beforeAll(() => {
    appData = mkdtempSync(join(tmpdir(), 'tavlo-hashtags-'));
  });
  afterAll(() => rmSync(appData, {recursive: true, force: true}));

  const invoke = (command: string, request?: unknown) => {
    const argv = ['--app-data', appData, command];
    if (request !== undefined) argv.push(JSON.stringify({request}));
    return JSON.parse(execFileSync(invokeBinary, argv, {encoding: 'utf8'})) as unknown;
  };

  it('on random notes (seed printed)', () => {
    const seed = Number(process.env.TAVLO_TAG_SEED ?? Date.now() % 100000);
    console.log(`hashtag differential seed ${seed}`);
    const next = seededRandom(seed);
    const texts = new Map<string, string>();
    for (let i = 0; i < 40; i++) {
      const id = `n${i}`;
      const content = randomNote(next);
      texts.set(id, content);
      invoke('save_note', {
        document: {id, kind: 'note', title: id, content, updatedAt: '2024-01-01T00:00:00Z'},
      });
    }
    const list = invoke('list_notes') as NoteList;
    expect(list.failures).toEqual([]);
    expect(list.notes).toHaveLength(texts.size);
    for (const n of list.notes) {
      const text = texts.get(n.id)!;
      expect(n.tags ?? [], `seed ${seed}, note ${JSON.stringify(text)}`).toEqual(
        extractHashtags(text),
      );
    }
  });
});
