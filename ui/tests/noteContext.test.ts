import {describe, expect, it} from 'vitest';
import {
  type LinkedNote,
  contentsDepth,
  incomingLinks,
  outgoingLinks,
  projectContents,
} from '../src/lib/noteContext/noteLinks';
import {shiftDate} from '../src/lib/workspace/pageHistory';

const n = (id: string, linkTargets: string[] = [], title = id.toUpperCase()): LinkedNote => ({
  id,
  kind: 'note',
  title,
  date: null,
  linkTargets,
});

describe('links of a note', () => {
  const notes = [n('p', ['a', 'a#Intro']), n('a', ['p#Goals', 'b']), n('b', ['x']), n('c', [])];

  it('a link to a heading of a known note counts as a link to that note, both ways', () => {
    const out = outgoingLinks('p', 'see [[a#Intro]] and [[a]], [[p]] and [[gone|Old plan]]', notes);
    expect(out).toEqual([
      {id: 'a', title: 'A', resolved: true},
      {id: 'gone', title: 'Old plan', resolved: false},
    ]);
    expect(incomingLinks('p', notes)).toEqual([{id: 'a', title: 'A', resolved: true}]);
  });

  it('a note id holding "#" is taken whole', () => {
    const odd = [...notes, n('c#2')];
    expect(outgoingLinks('p', '[[c#2]]', odd)).toEqual([{id: 'c#2', title: 'C#2', resolved: true}]);
  });
});

describe('project contents', () => {
  // Each node as its title with "↩" for a cycle and "?" when unresolved, children in brackets.
  const show = (nodes: ReturnType<typeof projectContents>['nodes']): string =>
    nodes
      .map(
        (x) =>
          x.title +
          (x.cycle ? '↩' : '') +
          (x.resolved ? '' : '?') +
          (x.children.length ? `[${show(x.children)}]` : ''),
      )
      .join(' ');

  it('a project linking to itself shows one circular entry and stops there', () => {
    const notes = [n('p', ['p']), n('a', [])];
    const tree = projectContents({id: 'p', content: 'Me: [[p]], [[a]]'}, notes, 6);
    expect(show(tree.nodes)).toBe('P↩ A');
    expect(tree.nodes[0]).toMatchObject({id: 'p', cycle: true, children: []});
  });

  it.each([
    {depth: 1, shown: 'A B'},
    {depth: 2, shown: 'A[B C] B[D]'},
    {depth: 3, shown: 'A[B[D] C[A↩ x?]] B[D]'},
  ])('follows links $depth level(s) deep, the open text counting', ({depth, shown}) => {
    const notes = [
      n('p', ['stale']),
      n('a', ['b', 'c', 'b']),
      n('b', ['d']),
      n('c', ['a', 'x#h']),
      n('d', []),
    ];
    const tree = projectContents({id: 'p', content: '[[a]] [[b]] [[a]]'}, notes, depth);
    expect(show(tree.nodes)).toBe(shown);
    expect(tree.truncated).toBe(false);
  });

  it('stops at 200 entries and says so', () => {
    const many = [...Array(300)].map((_, i) => `m${i}`);
    const notes = [n('p'), ...many.map((id) => n(id))];
    const tree = projectContents(
      {id: 'p', content: many.map((id) => `[[${id}]]`).join(' ')},
      notes,
      3,
    );
    expect([tree.nodes.length, tree.truncated]).toEqual([200, true]);
  });

  it.each([
    [undefined, 3],
    [0, 1],
    [4.7, 4],
    [9, 6],
    ['x', 3],
  ])('depth %s is %s', (toc, depth) => expect(contentsDepth(toc)).toBe(depth));
});

describe('daily notes', () => {
  it('steps day by day through a leap day and back', () => {
    const forward = ['2024-02-28'];
    for (let i = 0; i < 2; i++) forward.push(shiftDate(forward.at(-1)!, 1)!);
    expect(forward).toEqual(['2024-02-28', '2024-02-29', '2024-03-01']);
    expect(shiftDate('2024-03-01', -1)).toBe('2024-02-29');
    expect(shiftDate('2023-02-28', 1)).toBe('2023-03-01');
    expect(shiftDate('2024-12-31', 1)).toBe('2025-01-01');
    expect(shiftDate('2024-02-30', 1)).toBeNull();
    expect(shiftDate('soon', 1)).toBeNull();
  });
});
