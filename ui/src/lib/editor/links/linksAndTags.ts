// Links, wiki links and hashtags in the note editor.
//
// API:
//   linksAndTags(options: LinksOptions): Extension
//     Needs the Markdown language with GFM in the same editor (for external links and code).
//     Options:
//       resolveNote(id: string): {title: string} | null  a known note's display title, or null
//       openNote(id: string): void        open a note link (as a linked note)
//       openExternal(url: string): void   open a web link in the system browser; wire it to
//                                         CommandClient.openUrl ("plugin:opener|open_url") —
//                                         nothing here navigates the page itself
//       searchTag?(tag: string): void     a hashtag clicked or entered
//       copyText?(text: string): Promise<void>   clipboard write for "Copy link"
//       knownTags?(): string[]            tags offered by hashtag completion, with the note's own
//                                         (given: the editor gets its only completion source)
//       drawAllLinks?: boolean            reading mode: every wiki link drawn
//   linkRecords(state, options): LinkRecord[]   the links drawn in a state
//   hashtagCompletion(knownTags): CompletionSource
//   noteSuggestions(notes: NoteChoice[], query): NoteChoice[]   (from noteChoices.ts)
//   dismissLinkActions: StateEffectType<null>
//
// Hashtags and wiki links come from the same scanners as the note list (wikiLinks.ts), so the
// marks and widgets show exactly the tags and targets the list derives.

import {
  EditorSelection,
  Facet,
  StateEffect,
  StateField,
  EditorState,
  type Extension,
  type Range,
  type Transaction,
} from '@codemirror/state';
import {
  Decoration,
  EditorView,
  ViewPlugin,
  WidgetType,
  hoverTooltip,
  keymap,
  tooltips,
  showTooltip,
  type DecorationSet,
  type Tooltip,
  type ViewUpdate,
} from '@codemirror/view';
import {syntaxTree} from '@codemirror/language';
import type {SyntaxNode} from '@lezer/common';
import {
  autocompletion,
  completionStatus,
  startCompletion,
  type CompletionContext,
  type CompletionResult,
  type CompletionSource,
} from '@codemirror/autocomplete';
import {
  afterFenceLine,
  escapeLabel,
  extractHashtags,
  fenceMark,
  findHashtags,
  hashtagsIn,
  parseWikiLinks,
  type FenceMark,
} from './wikiLinks';
import {linkUrl, unlinkBareUrl} from './urls';
import {documentScan, documentScanField, scannedTo} from '../preview/scan';
import {Spans, overlapsSorted, type Span} from '../preview/spans';
import {meets, mover, normalize, wholeLines, type Region} from '../preview/regions';

export {noteSuggestions, type NoteChoice} from './noteChoices';

export interface LinksOptions {
  resolveNote(id: string): {title: string} | null;
  openNote(id: string): void;
  openExternal(url: string): void;
  searchTag?(tag: string): void;
  copyText?(text: string): Promise<void>;
  knownTags?(): string[];
  drawAllLinks?: boolean;
}

export interface LinkRecord {
  kind: 'note' | 'external';
  label: string;
  unavailable: boolean;
  from: number;
  to: number;
  target: string;
  destination: string;
  source: string;
  unlinkText: string;
  labelFrom: number;
  labelTo: number;
  editFrom: number;
  editTo: number;
}

const LABEL_MARKS = new Set(['EmphasisMark', 'CodeMark', 'StrikethroughMark', 'Escape']);
const CODE = new Set(['FencedCode', 'CodeBlock', 'InlineCode']);
const NOT_LINKED = new Set([
  'FencedCode',
  'CodeBlock',
  'InlineCode',
  'HTMLBlock',
  'Table',
  'Image',
]);

// Every wiki link and external link of a state as drawn records, in document order.
export function linkRecords(
  state: EditorState,
  options: Pick<LinksOptions, 'resolveNote'>,
): LinkRecord[] {
  const whole = [{from: 0, to: state.doc.length}];
  const wiki = wikiRecords(state, whole, options);
  const spans = new Spans(wiki);
  return [...wiki, ...externalRecords(state, whole, (from, to) => spans.overlaps(from, to))].sort(
    (a, b) => a.from - b.from,
  );
}

// The wiki links of the whole lines in `regions` (normalized). A wiki link never spans lines,
// so a line's links are those a scan of the whole text finds on it.
function wikiRecords(
  state: EditorState,
  regions: Region[],
  options: Pick<LinksOptions, 'resolveNote'>,
): LinkRecord[] {
  const records: LinkRecord[] = [];
  for (const r of regions) {
    const text = state.doc.sliceString(r.from, r.to);
    for (const link of parseWikiLinks(text)) {
      const note =
        options.resolveNote(link.targetId) ?? options.resolveNote(link.targetId.split('#')[0]);
      const title = note?.title || '';
      const destination = title || link.targetId;
      const label = link.alias ?? (title || link.targetId);
      const idFrom = link.from + 2;
      const idTo = idFrom + link.targetId.length;
      const labelFrom = link.alias === undefined ? idFrom : idTo + 1;
      const labelTo = link.alias === undefined ? idTo : link.to - 2;
      records.push({
        kind: 'note',
        label,
        unavailable: note === null,
        from: link.from + r.from,
        to: link.to + r.from,
        target: link.targetId,
        destination,
        source: text.slice(link.from, link.to),
        unlinkText: escapeLabel(text.slice(labelFrom, labelTo)),
        labelFrom: labelFrom + r.from,
        labelTo: labelTo + r.from,
        editFrom: idFrom + r.from,
        editTo: idTo + r.from,
      });
    }
  }
  return records;
}

// The external links (Markdown links, autolinks, bare URLs) that meet `regions` (normalized),
// given every wiki link of the state: a wiki link wins over a link it overlaps.
function externalRecords(
  state: EditorState,
  regions: Region[],
  wikiOverlaps: (from: number, to: number) => boolean,
): LinkRecord[] {
  const records: LinkRecord[] = [];
  const doc = state.doc;
  const slice = (from: number, to: number) => doc.sliceString(from, to);
  const {frontMatter: fm, candidates} = documentScan(state);
  const blocked = (from: number, to: number) =>
    (fm !== null && from < fm.to && to > fm.from) || overlapsSorted(candidates, from, to);
  const seen = new Set<number>();
  const tree = syntaxTree(state);
  for (const region of regions) {
    tree.iterate({
      from: Math.max(0, region.from - 1),
      to: Math.min(doc.length, region.to + 1),
      enter(ref) {
        if (NOT_LINKED.has(ref.name)) return false;
        if (ref.name !== 'Link' && ref.name !== 'Autolink' && ref.name !== 'URL') return undefined;
        if (!meets(regions, ref.from, ref.to) || seen.has(ref.from)) return false;
        seen.add(ref.from);
        if (blocked(ref.from, ref.to) || wikiOverlaps(ref.from, ref.to)) return false;
        const node = ref.node;
        const source = slice(ref.from, ref.to);
        if (ref.name === 'Link') {
          const linkMarks = node.getChildren('LinkMark');
          const urlNode = node.getChild('URL');
          if (linkMarks.length !== 4 || !urlNode) return false;
          const url = linkUrl(slice(urlNode.from, urlNode.to), 'markdown');
          if (!url) return false;
          const labelFrom = linkMarks[0].to;
          const labelTo = linkMarks[1].from;
          const labelSource = slice(labelFrom, labelTo);
          const label = plainLabel(state, node, labelFrom, labelTo) || url;
          let editFrom = urlNode.from;
          let editTo = urlNode.to;
          if (slice(editFrom, editFrom + 1) === '<' && slice(editTo - 1, editTo) === '>') {
            editFrom++;
            editTo--;
          }
          records.push(
            externalLink(ref, url, source, label, labelSource, {
              labelFrom,
              labelTo,
              editFrom,
              editTo,
            }),
          );
          return false;
        }
        const urlNode = ref.name === 'Autolink' ? node.getChild('URL') : node;
        if (!urlNode) return false;
        const raw = slice(urlNode.from, urlNode.to);
        const url = linkUrl(raw, ref.name === 'Autolink' ? 'autolink' : 'bare');
        if (!url) return false;
        const unlink = ref.name === 'URL' ? unlinkBareUrl(source) : raw;
        const at = {from: urlNode.from, to: urlNode.to};
        records.push(
          externalLink(ref, url, source, raw, unlink, {
            labelFrom: at.from,
            labelTo: at.to,
            editFrom: at.from,
            editTo: at.to,
          }),
        );
        return false;
      },
    });
  }
  return records;
}

function externalLink(
  at: {from: number; to: number},
  url: string,
  source: string,
  label: string,
  unlinkText: string,
  ranges: Pick<LinkRecord, 'labelFrom' | 'labelTo' | 'editFrom' | 'editTo'>,
): LinkRecord {
  const {from, to} = at;
  return {
    kind: 'external',
    label,
    unavailable: false,
    from,
    to,
    target: url,
    destination: url,
    source,
    unlinkText,
    ...ranges,
  };
}

// A link label's plain text: emphasis and code marks dropped, escapes resolved.
function plainLabel(state: EditorState, link: SyntaxNode, from: number, to: number): string {
  let out = '';
  let pos = from;
  // Walks the link's own subtree: a walk from the root would pass every earlier block.
  const visit = (node: SyntaxNode) => {
    for (let child = node.firstChild; child; child = child.nextSibling) {
      if (child.to <= from || child.from >= to) continue;
      if (LABEL_MARKS.has(child.name)) {
        if (child.from > pos) out += state.doc.sliceString(pos, child.from);
        if (child.name === 'Escape') out += state.doc.sliceString(child.from + 1, child.to);
        pos = Math.max(pos, child.to);
      } else visit(child);
    }
  };
  visit(link);
  if (to > pos) out += state.doc.sliceString(pos, to);
  return out;
}

// ---- widgets ----

class LinkWidget extends WidgetType {
  constructor(readonly link: LinkRecord) {
    super();
  }
  eq(other: WidgetType): boolean {
    const o = (other as LinkWidget).link;
    // Positions are left out: a widget moves with the text around it, and its DOM reads its
    // place from the view when clicked.
    return (
      other instanceof LinkWidget &&
      o.kind === this.link.kind &&
      o.source === this.link.source &&
      o.label === this.link.label &&
      o.unavailable === this.link.unavailable &&
      o.destination === this.link.destination
    );
  }
  toDOM(view: EditorView): HTMLElement {
    const link = this.link;
    const group = document.createElement('span');
    group.className = 'cm-wikilink-group' + (link.kind === 'external' ? ' cm-markdown-link' : '');
    const label = document.createElement('span');
    label.className = 'cm-wikilink-rendered' + (link.unavailable ? ' cm-wikilink-unresolved' : '');
    // Labels come from note text: text only, never markup.
    label.textContent = link.label;
    label.title = link.unavailable ? `Unavailable note: ${link.destination}` : link.destination;
    group.append(label);
    group.addEventListener('mousedown', (event) => {
      if (event.button !== 0) return;
      event.preventDefault();
      const range = document.caretRangeFromPoint?.(event.clientX, event.clientY);
      const offset = range && label.contains(range.startContainer) ? range.startOffset : 0;
      const sourceLabelLength = link.labelTo - link.labelFrom;
      const shift = view.posAtDOM(group) - link.from;
      const at =
        shift +
        Math.max(
          link.from + 2,
          Math.min(link.to - 2, link.labelFrom + Math.min(offset, sourceLabelLength)),
        );
      view.dispatch({selection: EditorSelection.cursor(at), userEvent: 'select.pointer'});
      view.focus();
    });
    return group;
  }
  ignoreEvent(): boolean {
    return true;
  }
}

// ---- the actions tooltip ----

export const dismissLinkActions = StateEffect.define<null>();

const dismissedField = StateField.define<boolean>({
  create: () => false,
  update(value, tr) {
    if (tr.docChanged || tr.selection) value = false;
    for (const e of tr.effects) if (e.is(dismissLinkActions)) value = true;
    return value;
  },
});

// Whether the editor, or the actions tooltip inside it, has the focus. The editor's own focus
// tracking counts a tooltip button as elsewhere (and reports late), so this follows focus events
// on the whole editor and judges leaving by where the focus went.
const setLinkFocus = StateEffect.define<boolean>();

const focusField = StateField.define<boolean>({
  create: () => false,
  update(value, tr) {
    for (const e of tr.effects) if (e.is(setLinkFocus)) value = e.value;
    return value;
  },
});

const focusTracking = [
  focusField,
  ViewPlugin.define((view) => {
    const set = (on: boolean) => {
      if (view.state.field(focusField, false) === !on)
        view.dispatch({effects: setLinkFocus.of(on)});
    };
    const entered = () => set(true);
    const left = (e: FocusEvent) => {
      const next = e.relatedTarget as Node | null;
      if (!next || !view.dom.contains(next)) set(false);
    };
    view.dom.addEventListener('focusin', entered);
    view.dom.addEventListener('focusout', left);
    // A new state (another note) in a focused editor starts focused; a plugin may not dispatch
    // while it is being built.
    let gone = false;
    if (view.hasFocus) queueMicrotask(() => !gone && set(true));
    return {
      destroy() {
        gone = true;
        view.dom.removeEventListener('focusin', entered);
        view.dom.removeEventListener('focusout', left);
      },
    };
  }),
];

function splitDestination(destination: string): [string, string] {
  const keep = Math.min(18, Math.floor(destination.length / 2));
  return [
    destination.slice(0, destination.length - keep),
    destination.slice(destination.length - keep),
  ];
}

function actionsDom(view: EditorView, link: LinkRecord, options: LinksOptions): HTMLElement {
  const group = document.createElement('div');
  group.className = 'cm-link-actions';
  group.setAttribute('role', 'group');
  group.setAttribute('aria-label', 'Link actions');
  group.addEventListener('mousedown', (e) => e.preventDefault());
  const status = document.createElement('div');
  status.className = 'cm-link-action-status';
  status.setAttribute('role', 'status');
  const docAtOpen = view.state.doc;
  const current = () =>
    view.state.doc === docAtOpen &&
    linkRecords(view.state, options).some((l) => l.from === link.from && l.source === link.source);
  const add = (label: string, cls: string, run: () => void, title?: string) => {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = cls;
    if (title) b.title = title;
    b.textContent = label;
    b.addEventListener('click', () => {
      if (current()) run();
    });
    group.append(b);
    return b;
  };
  const word = link.kind === 'note' ? 'note' : 'link';
  const open = document.createElement('button');
  open.type = 'button';
  open.className = 'cm-link-open';
  open.title = link.unavailable
    ? `Unavailable note: ${link.destination}`
    : `Open ${word}: ${link.destination}`;
  open.disabled = link.unavailable;
  const [head, tail] = splitDestination(link.destination);
  const headSpan = document.createElement('span');
  headSpan.className = 'cm-link-open-head';
  headSpan.textContent = head;
  const tailSpan = document.createElement('span');
  tailSpan.className = 'cm-link-open-tail';
  tailSpan.textContent = tail;
  open.append(headSpan, tailSpan);
  open.addEventListener('click', () => {
    if (!current() || link.unavailable) return;
    if (link.kind === 'note') options.openNote(link.target);
    else options.openExternal(link.target);
  });
  group.append(open);
  add('Copy link', 'cm-link-copy', () => {
    const copy = options.copyText ?? ((t: string) => navigator.clipboard.writeText(t));
    copy(link.target).then(
      () => (status.textContent = 'Link copied'),
      () => (status.textContent = 'Could not copy link. Try again.'),
    );
  });
  if (!view.state.readOnly) {
    add('Edit link', 'cm-link-edit', () => {
      view.dispatch({selection: EditorSelection.single(link.editFrom, link.editTo)});
      view.focus();
    });
    add('Remove link', 'cm-link-remove', () => {
      view.dispatch({
        changes: {from: link.from, to: link.to, insert: link.unlinkText},
        userEvent: 'input.unlink',
      });
      view.focus();
    });
  }
  group.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      view.dispatch({effects: dismissLinkActions.of(null)});
      view.focus();
    }
  });
  group.append(status);
  return group;
}

// Tooltips keep inside the text's scroller, less its scroll margins (a gutter or a bar over
// it), side to side; up and down they may use the window.
function tooltipSpace(view: EditorView) {
  const box = view.scrollDOM.getBoundingClientRect();
  let left = 0;
  let right = 0;
  for (const margins of view.state.facet(EditorView.scrollMargins)) {
    const m = margins(view);
    left = Math.max(left, m?.left ?? 0);
    right = Math.max(right, m?.right ?? 0);
  }
  const win = view.dom.ownerDocument.defaultView ?? window;
  return {left: box.left + left, right: box.right - right, top: 0, bottom: win.innerHeight};
}

// ---- extension ----

export function linksAndTags(options: LinksOptions): Extension {
  // Links, tags and brackets depend on the text and tree; only the widgets follow the selection.
  const scan = StateField.define<LinkScan>({
    create: (state) => scanLinks(state, options),
    update: (value, tr) =>
      tr.reconfigured ? scanLinks(tr.state, options) : rescanLinks(value, tr, options),
    provide: (f) => [EditorView.decorations.from(f, (v) => v.marks), linkScanField.of(f)],
  });
  const decorations = StateField.define<DecorationSet>({
    create: (state) => linkWidgets(state, state.field(scan), options),
    update: (value, tr) =>
      tr.selection || tr.startState.field(scan) !== tr.state.field(scan)
        ? linkWidgets(tr.state, tr.state.field(scan), options)
        : value,
    provide: (f) => EditorView.decorations.from(f),
  });
  const tooltip = StateField.define<Tooltip | null>({
    create: () => null,
    update(_value, tr) {
      const state = tr.state;
      const sel = state.selection;
      if (
        !state.field(focusField) ||
        state.field(dismissedField) ||
        sel.ranges.length !== 1 ||
        !sel.main.empty
      )
        return null;
      const head = sel.main.head;
      const link = findLink(state.field(scan), head, (l) => head > l.from && head < l.to);
      if (!link) return null;
      return {
        pos: link.from,
        above: true,
        create: (view) => ({dom: actionsDom(view, link, options)}),
      };
    },
    provide: (f) => showTooltip.from(f),
  });
  // The pointer's tooltip, unless the link already has the cursor's one.
  const hovered = hoverTooltip(
    (view, pos) => {
      const link = findLink(view.state.field(scan), pos, () => true);
      const focused = view.state.field(tooltip);
      if (!link || (focused && focused.pos === link.from)) return null;
      return {
        pos: link.from,
        end: link.to,
        above: true,
        create: () => ({dom: actionsDom(view, link, options)}),
      };
    },
    {hoverTime: 200, hideOnChange: true},
  );
  const tagEvents = EditorView.domEventHandlers({
    mousedown(event) {
      const tag = (event.target as Element | null)?.closest?.('.cm-hashtag');
      if (!tag || event.button !== 0 || !options.searchTag) return false;
      event.preventDefault();
      options.searchTag(tag.getAttribute('data-hashtag') ?? '');
      return true;
    },
    keydown(event) {
      const tag = (event.target as Element | null)?.closest?.('.cm-hashtag');
      if (!tag || event.key !== 'Enter' || !options.searchTag) return false;
      event.preventDefault();
      options.searchTag(tag.getAttribute('data-hashtag') ?? '');
      return true;
    },
  });
  const keys = keymap.of([
    {
      key: 'Escape',
      run(view) {
        if (!view.state.field(tooltip)) return false;
        view.dispatch({effects: dismissLinkActions.of(null)});
        return true;
      },
    },
    {
      key: 'Alt-ArrowDown',
      run(view) {
        const first = view.dom.querySelector<HTMLButtonElement>(
          '.cm-link-actions button:not([disabled])',
        );
        if (!first) return false;
        first.focus();
        return true;
      },
    },
  ]);
  // The editor has no other completion: this is the only source, so nothing else (no language
  // nested in a code block) can offer words here. It is asked only where a tag is being typed
  // (tagCompletionStart), not after every typed key.
  const completion = options.knownTags
    ? [
        autocompletion({override: [hashtagCompletion(options.knownTags)], activateOnTyping: false}),
        tagCompletionStart,
      ]
    : [];
  return [
    documentScanField,
    dismissedField,
    focusTracking,
    tooltips({tooltipSpace}),
    scan,
    decorations,
    tooltip,
    hovered,
    tagEvents,
    keys,
    completion,
    linksTheme,
  ];
}

export interface LinkScan {
  marks: DecorationSet; // hashtags and prose brackets
  // A widget for every link; the links are read from it (see placedLink), so an edit moves them
  // without touching each.
  widgets: DecorationSet;
  fences: {at: number; mark: FenceMark}[]; // the starts of fence lines (as hashtags see them)
}

// Gives tests the scan of a state, to hold the incremental one against a scan from scratch.
const linkScanField = Facet.define<StateField<LinkScan>>();

export function linkScanOf(state: EditorState): LinkScan | null {
  const field = state.facet(linkScanField)[0];
  return field ? state.field(field) : null;
}

const EMPTY_SCAN: LinkScan = {
  marks: Decoration.none,
  widgets: Decoration.none,
  fences: [],
};

function scanLinks(state: EditorState, options: LinksOptions): LinkScan {
  return scanRegions(state, options, EMPTY_SCAN, [{from: 0, to: state.doc.length}], false);
}

// An edit, or a tree that grew or changed, touches only some lines: the lines of the changed
// text, and what the preview's scan reports changed (the tree's changed stretch, front matter,
// math and HTML that block links). Everything else is the old scan moved through the changes.
function rescanLinks(value: LinkScan, tr: Transaction, options: LinksOptions): LinkScan {
  const before = documentScan(tr.startState);
  const after = documentScan(tr.state);
  if (!tr.docChanged && before === after) return value;
  const touched: Region[] = before === after ? [] : [...after.changed];
  tr.changes.iterChangedRanges((_fA, _tA, fB, tB) => touched.push({from: fB, to: tB}));
  if (!touched.length) return value;
  const move = mover(tr);
  const moved: LinkScan = {
    marks: value.marks.map(tr.changes),
    widgets: value.widgets.map(tr.changes),
    fences: value.fences.map((f) => ({at: move(f.at, 1), mark: f.mark})),
  };
  return scanRegions(tr.state, options, moved, wholeLines(tr.state.doc, touched), true);
}

// The link of a widget drawn at `from`: its record holds the positions it was found at.
function placedLink(widget: Decoration, from: number): LinkRecord {
  const link = (widget.spec.widget as LinkWidget).link;
  const d = from - link.from;
  if (d === 0) return link;
  return {
    ...link,
    from,
    to: link.to + d,
    labelFrom: link.labelFrom + d,
    labelTo: link.labelTo + d,
    editFrom: link.editFrom + d,
    editTo: link.editTo + d,
  };
}

// The first link touching `pos` that passes `test`.
function findLink(
  scan: LinkScan,
  pos: number,
  test: (link: LinkRecord) => boolean,
): LinkRecord | null {
  let found: LinkRecord | null = null;
  scan.widgets.between(pos, pos, (from, _to, widget) => {
    const link = placedLink(widget, from);
    if (!test(link)) return undefined;
    found = link;
    return false;
  });
  return found;
}

// Every link of a scan, in document order.
export function scannedLinks(scan: LinkScan): LinkRecord[] {
  const links: LinkRecord[] = [];
  for (const it = scan.widgets.iter(); it.value; it.next())
    links.push(placedLink(it.value, it.from));
  return links;
}

const sameFences = (a: FenceMark[], b: FenceMark[]) =>
  a.length === b.length && a.every((m, i) => m.char === b[i].char && m.run === b[i].run);

// `base` with everything meeting `regions` (whole lines, normalized) found again. A fence line
// added, removed or changed there may hide or show tags in every line after it, so tags are
// then found again up to the end.
function scanRegions(
  state: EditorState,
  options: LinksOptions,
  base: LinkScan,
  regions: Region[],
  incremental: boolean,
): LinkScan {
  const doc = state.doc;
  const outside = (from: number, to: number) => !meets(regions, from, to);
  const first = regions[0].from;
  const last = regions[regions.length - 1].to;
  // Links and tags are found where the preview's scans reach, the rest once the parse gets there.
  const end = scannedTo(state);
  const upTo = end < doc.length ? end - 1 : end;
  const finding = regions
    .map((r) => ({from: r.from, to: Math.min(r.to, upTo)}))
    .filter((r) => r.from <= r.to);

  const newFences: {at: number; mark: FenceMark}[] = [];
  let fencesMoved = false;
  for (const r of regions) {
    const found: FenceMark[] = [];
    const to = Math.min(r.to, upTo);
    for (let line = doc.lineAt(r.from); r.from <= to; line = doc.line(line.number + 1)) {
      const mark = line.length ? fenceMark(line.text) : null;
      if (mark) {
        newFences.push({at: line.from, mark});
        found.push(mark);
      }
      if (line.to >= to) break;
    }
    const old = base.fences.filter((f) => f.at >= r.from && f.at <= r.to).map((f) => f.mark);
    if (incremental && !sameFences(old, found)) fencesMoved = true;
  }
  const fences = [...base.fences.filter((f) => outside(f.at, f.at)), ...newFences].sort(
    (a, b) => a.at - b.at,
  );
  const markRegions = fencesMoved
    ? normalize([...regions, {from: first, to: doc.length}])
    : regions;

  // Hashtags and brackets.
  const marks: Range<Decoration>[] = [];
  let f = 0;
  let open: FenceMark | null = null;
  for (const r of markRegions) {
    while (f < fences.length && fences[f].at < r.from)
      open = afterFenceLine(open, fences[f++].mark);
    if (r.from > upTo) continue;
    const text = doc.sliceString(r.from, Math.min(r.to, upTo));
    for (const h of hashtagsIn(text, r.from, open)) {
      marks.push(
        Decoration.mark({
          class: 'cm-hashtag',
          attributes: {
            'data-hashtag': h.tag,
            role: 'link',
            tabindex: '0',
            title: `Search #${h.tag}`,
          },
        }).range(h.from, h.to),
      );
    }
    // Brackets outside code read as prose, never as half-drawn links.
    const code: Span[] = [];
    syntaxTree(state).iterate({
      from: r.from,
      to: Math.min(r.to, upTo),
      enter(ref) {
        if (CODE.has(ref.name)) {
          code.push({from: ref.from, to: ref.to});
          return false;
        }
        return undefined;
      },
    });
    let c = 0;
    const brackets = /[[\]]/g;
    for (let m = brackets.exec(text); m; m = brackets.exec(text)) {
      const i = m.index + r.from;
      while (c < code.length && code[c].to <= i) c++;
      if (!(c < code.length && i >= code[c].from)) marks.push(BRACKET.range(i, i + 1));
    }
  }
  marks.sort((a, b) => a.from - b.from);
  const markFrom = markRegions[0].from;
  const markTo = markRegions[markRegions.length - 1].to;

  // Links. A wiki link kept from before may overlap an external link found again.
  const wiki = wikiRecords(state, finding, options);
  const newWiki = new Spans(wiki);
  const keptWiki = (from: number, to: number) => {
    let hit = false;
    base.widgets.between(from, to, (f, t, widget) => {
      if (f < to && t > from && outside(f, t) && placedLink(widget, f).kind === 'note') {
        hit = true;
        return false;
      }
      return undefined;
    });
    return hit;
  };
  const found = [
    ...wiki,
    ...externalRecords(
      state,
      finding,
      (from, to) => newWiki.overlaps(from, to) || keptWiki(from, to),
    ),
  ].sort((a, b) => a.from - b.from);

  return {
    marks: base.marks.update({
      filter: (from, to) => !meets(markRegions, from, to),
      filterFrom: markFrom,
      filterTo: markTo,
      add: marks,
      sort: true,
    }),
    widgets: base.widgets.update({
      filter: outside,
      filterFrom: first,
      filterTo: last,
      add: found.map((l) => Decoration.replace({widget: new LinkWidget(l)}).range(l.from, l.to)),
      sort: true,
    }),
    fences,
  };
}

const BRACKET = Decoration.mark({class: 'cm-prose-bracket'});

// The drawn links: every widget but those of links the selection is in.
function linkWidgets(state: EditorState, scan: LinkScan, options: LinksOptions): DecorationSet {
  if (options.drawAllLinks) return scan.widgets;
  const ranges = state.selection.ranges;
  const covered = (from: number, to: number) =>
    ranges.some((r) => (r.empty ? r.head > from && r.head < to : r.from < to && r.to > from));
  const set = scan.widgets.update({
    filter: (from, to) => !covered(from, to),
    filterFrom: state.selection.ranges[0].from,
    filterTo: state.selection.ranges[ranges.length - 1].to,
  });
  return set;
}

// The typed part of a tag; anything else ends the completion.
const TAG_TEXT = /^[A-Za-z0-9_/-]*$/;
// A "#" where a tag may start (a line's start, a space or an opening bracket before it) and the
// typed part of a tag, right before the cursor.
const TAG_BEFORE = /(?:^|[\s([{])#[A-Za-z0-9_/-]*$/;

// Completion asked for by typing only where a "#" and a tag's letters stand before the cursor.
// Asked after every typed key (the completion's own default), the source says no for nearly
// every key, and that answer is one more update of the whole editor a moment after each key: in
// a long note as costly as the key itself, and often at the moment of the next key. Once open,
// the completion follows the typing by itself.
const tagCompletionStart = ViewPlugin.fromClass(
  class {
    private timer: ReturnType<typeof setTimeout> | null = null;
    constructor(readonly view: EditorView) {}
    update(update: ViewUpdate) {
      if (!update.docChanged || !update.transactions.some((tr) => tr.isUserEvent('input.type')))
        return;
      const {state} = update;
      const {main} = state.selection;
      if (!main.empty || completionStatus(state) !== null || this.timer !== null) return;
      // The last characters before the cursor (a tag is short; a line may be a megabyte).
      const line = state.doc.lineAt(main.head);
      const from = Math.max(line.from, main.head - 200);
      const before = state.sliceDoc(from, main.head);
      if (!TAG_BEFORE.test(from > line.from ? 'x' + before : before)) return;
      // Not inside the update: a change may not be dispatched while one runs.
      this.timer = setTimeout(() => {
        this.timer = null;
        if (completionStatus(this.view.state) === null) startCompletion(this.view);
      }, 0);
    }
    destroy() {
      if (this.timer !== null) clearTimeout(this.timer);
    }
  },
);

// What a completion at a "#" reads from the note: whether a tag starts at `hash` (a letter typed
// after the "#" would make one), and the note's other tags: those of its text without the tag
// being typed (`hash` to `end`), sorted.
export interface NoteTagReading {
  starts: boolean;
  tags: string[];
}

const sortedTags = (tags: Iterable<string>) =>
  [...new Set(tags)].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));

// Read from the whole text: a copy of the note and two scans of it, for each key typed in a tag.
export function tagsFromText(state: EditorState, hash: number, end: number): NoteTagReading {
  const doc = state.doc;
  const probe = doc.sliceString(0, hash) + '#a';
  return {
    starts: findHashtags(probe).some((t) => t.from === hash),
    tags: extractHashtags(doc.sliceString(0, hash) + doc.sliceString(end)),
  };
}

// Read from the link scan the editor keeps (its tag marks and fence lines), with only the
// tag's own line scanned again; null where the scan cannot say: no scan, a note not parsed to
// its end yet (the scan stops where the parse does), or a line that the tag's removal would
// turn into a fence line or out of one (which hides or shows every tag after it).
export function tagsFromScan(state: EditorState, hash: number, end: number): NoteTagReading | null {
  const scan = linkScanOf(state);
  if (!scan || scannedTo(state) < state.doc.length) return null;
  const line = state.doc.lineAt(hash);
  const rest = line.text.slice(0, hash - line.from) + line.text.slice(end - line.from);
  const mark = fenceMark(line.text);
  const markAfter = rest ? fenceMark(rest) : null;
  if (mark?.char !== markAfter?.char || mark?.run !== markAfter?.run) return null;
  let open: FenceMark | null = null;
  for (const f of scan.fences) {
    if (f.at >= line.from) break;
    open = afterFenceLine(open, f.mark);
  }
  const probe = hashtagsIn(line.text.slice(0, hash - line.from) + '#a', line.from, open);
  const tags = hashtagsIn(rest, line.from, open).map((h) => h.tag);
  for (const it = scan.marks.iter(); it.value; it.next()) {
    if (it.from >= line.from && it.from <= line.to) continue;
    const tag = it.value.spec.attributes?.['data-hashtag'];
    if (tag !== undefined) tags.push(tag);
  }
  return {starts: probe.some((t) => t.from === hash), tags: sortedTags(tags)};
}

// Completion after a "#" that would start a hashtag here (a letter typed there would make one).
// The options are the known tags and the other tags of this note, sorted, without the word being
// typed. The note's tags come from the link scan, so a key typed in a tag does not read the whole
// note again (tagsFromText where the scan cannot say).
export function hashtagCompletion(knownTags: () => string[]): CompletionSource {
  return (context: CompletionContext): CompletionResult | null => {
    const {state, pos} = context;
    if (state.readOnly) return null;
    const line = state.doc.lineAt(pos);
    const before = line.text.slice(0, pos - line.from);
    const match = /#([A-Za-z0-9_/-]*)$/.exec(before);
    if (!match) return null;
    const hash = pos - match[0].length;
    const after = /^[A-Za-z0-9_/-]*/.exec(line.text.slice(pos - line.from))![0];
    const end = pos + after.length;
    const reading = tagsFromScan(state, hash, end) ?? tagsFromText(state, hash, end);
    if (!reading.starts) return null;
    const tags = sortedTags([...knownTags(), ...reading.tags]);
    return {
      from: hash + 1,
      options: tags.map((tag) => ({label: tag, type: 'keyword', detail: 'tag'})),
      validFor: TAG_TEXT,
    };
  };
}

const linksTheme = EditorView.baseTheme({
  '.cm-tooltip.cm-tooltip-autocomplete': {
    background: 'var(--tv-panel, #fffdf8)',
    border: '1px solid var(--tv-border, #dedbd2)',
    borderRadius: '5px',
    font: '12px sans-serif',
  },
  '.cm-wikilink-rendered': {
    textDecoration: 'underline',
    textDecorationColor: 'var(--tv-accent, #8c5e2b)',
    cursor: 'pointer',
  },
  '.cm-wikilink-unresolved': {
    color: 'var(--tv-text, #292824)',
    textDecorationStyle: 'dashed',
    textDecorationColor: 'var(--tv-muted-text, #6b665c)',
  },
  '.cm-prose-bracket': {color: 'var(--tv-text, #292824)', textDecoration: 'none'},
  '.cm-hashtag': {
    color: 'var(--tv-accent, #8c5e2b)',
    background: 'color-mix(in srgb, var(--tv-accent, #8c5e2b) 12%, transparent)',
    borderRadius: '999px',
    cursor: 'pointer',
  },
  '.cm-link-actions': {
    borderRadius: '7px',
    border: '1px solid var(--tv-border, #dedbd2)',
    font: '13px sans-serif',
    maxWidth: 'min(480px, calc(100vw - 24px))',
    display: 'flex',
    flexWrap: 'wrap',
    gap: '4px',
    padding: '4px',
  },
  '.cm-link-actions button': {minWidth: '30px', minHeight: '30px'},
  '.cm-link-open-tail': {whiteSpace: 'nowrap'},
});
