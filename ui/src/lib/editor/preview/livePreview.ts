// Live preview of Markdown in the note editor.
//
// API:
//   livePreview(options?: LivePreviewOptions): Extension
//     Needs the Markdown language with GFM (`markdown({base: markdownLanguage})`) in the same
//     editor. Options:
//       onFrontmatterToggle?(hidden: boolean): void  the user flipped the front matter widget
//                                                    (the editor remembers it per note)
//       copyText?(text: string): Promise<void>       clipboard write for "Copy" (default
//                                                    navigator.clipboard.writeText)
//   setFrontmatterHidden: StateEffectType<boolean>   the remembered value, set from outside
//   frontmatterHidden(state): boolean | null         the value now (null: no preview)
//   buildPreviewDecorations(state): DecorationSet   the decorations built from scratch
//   previewDecorations(state): DecorationSet        the editor's current replacing set joined
//                                                    with the rest built over the whole note
//   viewDecorations(view): DecorationSet            what a view draws now
//   isRevealed(state, from, to): boolean             the reveal rule
//   buildGutterClasses(state): RangeSet<GutterMarker> heading and code line classes for gutters
//   gutterClasses(state): RangeSet<GutterMarker>      the editor's current ones
//
// The replacing decorations (block widgets and widgets standing in for text, which may cross
// line breaks and so must come from a state field) cover the whole note. An update moves them
// through the changes and rebuilds only the lines where the text, syntax tree or scans changed
// (see regions.ts and scan.ts) and, when they moved, around the old and new selection and hover
// range; so a keystroke costs work near it, not over the note, and the result equals a rebuild
// from scratch. Marks, line classes and point widgets, the bulk of a note, come from a view
// plugin over the visible ranges and a margin, rebuilt when the replacing set or the viewport
// changed. The gutter line classes are kept like the replacing set.

import {
  EditorSelection,
  EditorState,
  Prec,
  StateEffect,
  StateField,
  type Extension,
  type Range,
  type Transaction,
} from '@codemirror/state';
import {
  Decoration,
  EditorView,
  GutterMarker,
  WidgetType,
  ViewPlugin,
  gutterLineClass,
  keymap,
  type DecorationSet,
  type ViewUpdate,
} from '@codemirror/view';
import {RangeSet, type RangeValue} from '@codemirror/state';
import {syntaxTree} from '@codemirror/language';
import type {SyntaxNode} from '@lezer/common';
import {hoverRange, hoverTracking} from './hover';
import {
  DocText,
  documentScan,
  documentScanField,
  type Callout,
  type Candidate,
  type FrontMatter,
} from './scan';
import {renderFrontMatterFields, renderInlineHtml, renderMath, renderTable} from './render';
import {previewTheme} from './theme';
import {meets, normalize, wholeLines, type Region} from './regions';

export interface LivePreviewOptions {
  onFrontmatterToggle?(hidden: boolean): void;
  copyText?(text: string): Promise<void>;
}

// ---- front matter visibility ----

export const setFrontmatterHidden = StateEffect.define<boolean>();
const toggleFrontmatter = StateEffect.define<boolean>();

interface FrontmatterVisibility {
  hidden: boolean;
  toggledSinceMove: boolean;
}

const frontmatterVisibility = StateField.define<FrontmatterVisibility>({
  create: () => ({hidden: false, toggledSinceMove: false}),
  update(value, tr) {
    let next = value;
    if ((tr.docChanged || tr.selection) && next.toggledSinceMove)
      next = {...next, toggledSinceMove: false};
    for (const e of tr.effects) {
      if (e.is(setFrontmatterHidden))
        next = {hidden: e.value, toggledSinceMove: next.toggledSinceMove};
      if (e.is(toggleFrontmatter)) next = {hidden: e.value, toggledSinceMove: true};
    }
    return next;
  },
});

// Whether the front matter widget is folded to its bar (null: the editor draws no preview).
export function frontmatterHidden(state: EditorState): boolean | null {
  return state.field(frontmatterVisibility, false)?.hidden ?? null;
}

// ---- the reveal rule ----

export function isRevealed(state: EditorState, from: number, to: number): boolean {
  const hover = hoverRange(state);
  if (hover && hover.from <= to && hover.to >= from) return true;
  return state.selection.ranges.some((r) => !r.empty && r.from <= to && r.to >= from);
}

function lineActive(state: EditorState, from: number, to: number): boolean {
  if (isRevealed(state, from, to)) return true;
  return state.selection.ranges.some((r) =>
    r.empty ? r.head >= from && r.head <= to : r.from <= to && r.to >= from,
  );
}

const touches = (state: EditorState, from: number, to: number) =>
  state.selection.ranges.some((r) => r.from <= to && r.to >= from);

// ---- widgets ----

abstract class PreviewWidget extends WidgetType {
  constructor(readonly key: string) {
    super();
  }
  eq(other: WidgetType): boolean {
    return (
      other instanceof PreviewWidget &&
      other.constructor === this.constructor &&
      other.key === this.key
    );
  }
  ignoreEvent(): boolean {
    return true;
  }
}

function button(
  label: string,
  className: string,
  action: (event: MouseEvent) => void,
): HTMLButtonElement {
  const b = document.createElement('button');
  b.type = 'button';
  b.className = className;
  b.textContent = label;
  b.addEventListener('mousedown', (e) => e.preventDefault());
  b.addEventListener('click', (e) => {
    e.preventDefault();
    action(e);
  });
  return b;
}

function blockWrap(inner: HTMLElement, padding: string): HTMLElement {
  const wrap = document.createElement('div');
  wrap.className = 'cm-block-preview';
  wrap.style.padding = `${padding} 0`;
  wrap.append(inner);
  return wrap;
}

const editable = (view: EditorView) => !view.state.readOnly;

// Widgets hold no document positions, only offsets from their own start (found from their DOM
// when used), so a widget moved by an edit before it stays equal to one built afresh.
class MathWidget extends PreviewWidget {
  readonly innerFrom: number;
  readonly innerTo: number;
  constructor(
    readonly c: Candidate,
    start: number,
  ) {
    super(`${c.display}|${c.block}|${c.source}|${c.innerFrom - start}|${c.innerTo - start}`);
    this.innerFrom = c.innerFrom - start;
    this.innerTo = c.innerTo - start;
  }
  toDOM(view: EditorView): HTMLElement {
    const el = document.createElement(this.c.block ? 'div' : 'span');
    el.className = 'cm-markup-preview cm-math-preview' + (this.c.block ? ' cm-markup-block' : '');
    const body = document.createElement(this.c.block ? 'div' : 'span');
    body.innerHTML = renderMath(this.c.source, this.c.display);
    el.append(body);
    const root = this.c.block ? blockWrap(el, '1em') : el;
    if (editable(view)) {
      el.append(
        button('Edit math', 'cm-markup-edit', () => {
          const at = view.posAtDOM(root);
          view.dispatch({
            selection: EditorSelection.single(at + this.innerFrom, at + this.innerTo),
          });
          view.focus();
        }),
      );
    }
    return root;
  }
}

class HtmlWidget extends PreviewWidget {
  readonly edit: number; // after the opening "<"
  constructor(
    readonly c: Candidate,
    start: number,
  ) {
    super(`${c.block}|${c.source}|${c.from + 1 - start}`);
    this.edit = c.from + 1 - start;
  }
  toDOM(view: EditorView): HTMLElement {
    const el = document.createElement(this.c.block ? 'div' : 'span');
    el.className = 'cm-markup-preview cm-html-preview' + (this.c.block ? ' cm-markup-block' : '');
    el.append(renderInlineHtml(this.c.source));
    const root = this.c.block ? blockWrap(el, '1em') : el;
    if (editable(view)) {
      el.append(
        button('Edit HTML', 'cm-markup-edit', () => {
          view.dispatch({selection: EditorSelection.cursor(view.posAtDOM(root) + this.edit)});
          view.focus();
        }),
      );
    }
    return root;
  }
}

class TableWidget extends PreviewWidget {
  constructor(readonly lines: string[]) {
    super(lines.join('\n'));
  }
  toDOM(view: EditorView): HTMLElement {
    const el = document.createElement('div');
    el.className = 'cm-markdown-table';
    el.append(renderTable(this.lines));
    const root = blockWrap(el, '1em');
    if (editable(view)) {
      el.append(
        button('Edit table', 'cm-markup-edit', () => {
          view.dispatch({selection: EditorSelection.cursor(view.posAtDOM(root))});
          view.focus();
        }),
      );
    }
    return root;
  }
}

class CalloutWidget extends PreviewWidget {
  constructor(readonly c: Callout) {
    super(`${c.kind}|${c.title}|${c.body.join('\n')}`);
  }
  toDOM(view: EditorView): HTMLElement {
    const aside = document.createElement('aside');
    aside.className = `cm-callout cm-callout-${this.c.kind}`;
    aside.dataset.callout = this.c.kind;
    const title = document.createElement('strong');
    title.textContent = this.c.title || this.c.kind;
    const body = document.createElement('div');
    for (const line of this.c.body) {
      const p = document.createElement('div');
      p.textContent = line;
      body.append(p);
    }
    aside.append(title, body);
    const root = blockWrap(aside, '0.7em');
    aside.addEventListener('mousedown', (e) => {
      e.preventDefault();
      view.dispatch({selection: EditorSelection.cursor(view.posAtDOM(root))});
      view.focus();
    });
    return root;
  }
}

class FrontMatterWidget extends PreviewWidget {
  constructor(
    readonly fm: FrontMatter,
    readonly hidden: boolean,
    readonly onToggle: ((hidden: boolean) => void) | undefined,
  ) {
    super(`${hidden}|${fm.yaml}|${fm.secondLine}`);
  }
  toDOM(view: EditorView): HTMLElement {
    const el = document.createElement('div');
    el.className = this.hidden ? 'cm-frontmatter-hidden' : 'cm-frontmatter';
    el.setAttribute('role', 'group');
    el.setAttribute('aria-label', 'Frontmatter');
    const onToggle = this.onToggle;
    const toggle = button(
      this.hidden ? 'Show metadata' : 'Hide metadata',
      'cm-frontmatter-toggle',
      () => {
        const hidden = !this.hidden;
        view.dispatch({effects: toggleFrontmatter.of(hidden)});
        onToggle?.(hidden);
        view.dom.querySelector<HTMLElement>('.cm-frontmatter-toggle')?.focus();
      },
    );
    toggle.setAttribute('aria-expanded', String(!this.hidden));
    if (!this.hidden) el.append(renderFrontMatterFields(this.fm.yaml));
    el.append(toggle);
    if (!this.hidden && editable(view)) {
      const at = this.fm.secondLine;
      el.append(
        button('Edit frontmatter', 'cm-markup-edit', () => {
          view.dispatch({selection: EditorSelection.cursor(at)});
          view.focus();
        }),
      );
    }
    const wrap = blockWrap(el, '0');
    wrap.style.paddingBottom = '12px';
    return wrap;
  }
}

class CheckboxWidget extends PreviewWidget {
  constructor(
    readonly checked: boolean,
    readonly mark: number, // from the widget start to the character inside the brackets
  ) {
    super(`${checked}|${mark}`);
  }
  toDOM(view: EditorView): HTMLElement {
    const box = document.createElement('input');
    box.type = 'checkbox';
    box.className = 'cm-todo-checkbox';
    box.checked = this.checked;
    box.disabled = view.state.readOnly;
    box.setAttribute('aria-label', this.checked ? 'Mark todo incomplete' : 'Mark todo complete');
    box.addEventListener('change', () => {
      const at = view.posAtDOM(box) + this.mark;
      view.dispatch({changes: {from: at, to: at + 1, insert: box.checked ? 'x' : ' '}});
      view.focus();
    });
    return box;
  }
  ignoreEvent(): boolean {
    return false;
  }
}

class CopyWidget extends PreviewWidget {
  constructor(
    readonly code: string,
    readonly copy: (text: string) => Promise<void>,
  ) {
    super(code);
  }
  toDOM(): HTMLElement {
    const b = button('Copy', 'cm-code-copy', () => {
      this.copy(this.code).then(
        () => (b.textContent = 'Copied'),
        () => (b.textContent = 'Copy failed'),
      );
    });
    b.title = 'Copy code block';
    b.setAttribute('aria-label', 'Copy code block');
    return b;
  }
}

// ---- building ----

const HEADING = /^ATXHeading([1-6])$/;
const MARKER_ACTIVE = ' cm-markdown-marker-active';

interface BuildConfig {
  onFrontmatterToggle?(hidden: boolean): void;
  copyText(text: string): Promise<void>;
}

const buildConfig = StateField.define<BuildConfig>({
  create: () => ({copyText: defaultCopy}),
  update: (v) => v,
});

function defaultCopy(text: string): Promise<void> {
  const clipboard = typeof navigator === 'undefined' ? undefined : navigator.clipboard;
  return clipboard ? clipboard.writeText(text) : Promise.reject(new Error('no clipboard'));
}

// The entries of a list in document order, none overlapping another, that meet [from, to].
function meeting<T extends {from: number; to: number}>(list: T[], from: number, to: number): T[] {
  let lo = 0;
  let hi = list.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (list[mid].to < from) lo = mid + 1;
    else hi = mid;
  }
  let end = lo;
  while (end < list.length && list[end].from <= to) end++;
  return list.slice(lo, end);
}

function ancestor(node: SyntaxNode, names: string[]): SyntaxNode | null {
  for (let p = node.parent; p; p = p.parent) if (names.includes(p.name)) return p;
  return null;
}

// What the replacing pass keeps: every replacing decoration it found (`raw`, which may overlap
// one another) and those drawn (`set`: of overlapping ones the first, outermost, wins). Both are
// kept across updates, moved through the changes and rebuilt only where something changed.
interface Replaced {
  raw: DecorationSet;
  set: DecorationSet;
  // Where this value's inputs or set may differ from the previous one's (whole lines), or null
  // when it was built from scratch.
  touched: Region[] | null;
}

// Only these nodes can hold a table or a list mark; the document-wide pass skips everything else.
const CONTAINERS = new Set(['Document', 'Blockquote', 'BulletList', 'OrderedList', 'ListItem']);

interface Collected {
  widgets: Range<Decoration>[];
  marks: Range<Decoration>[];
}

// Walks the tree over [from, to) (the whole note for the replacing pass, which then descends only
// into containers) and collects decorations exactly as one pass over everything would.
function collect(state: EditorState, from: number, to: number, structural: boolean): Collected {
  const config = state.field(buildConfig, false) ?? {copyText: defaultCopy};
  const visibility = state.field(frontmatterVisibility, false) ?? {
    hidden: false,
    toggledSinceMove: false,
  };
  const doc = state.doc;
  const widgets: Range<Decoration>[] = [];
  const marks: Range<Decoration>[] = [];
  const editableState = !state.readOnly;

  const scan = documentScan(state);
  const fm = scan.frontMatter;
  const text = new DocText(doc);
  if (fm) {
    const revealed = isRevealed(state, fm.from, fm.to);
    const replace =
      fm.closed &&
      !(revealed && !visibility.hidden) &&
      (state.readOnly ||
        !touches(state, fm.from, fm.to) ||
        visibility.hidden ||
        visibility.toggledSinceMove);
    if (replace) {
      if (structural) {
        const widget = new FrontMatterWidget(fm, visibility.hidden, config.onFrontmatterToggle);
        widgets.push(Decoration.replace({widget, block: true}).range(fm.from, fm.to));
      }
    } else if (!structural && fm.from <= to && fm.to >= from) {
      const first = doc.lineAt(Math.max(fm.from, from)).number;
      const last = doc.lineAt(Math.min(fm.to, to)).number;
      for (let l = first; l <= last; l++)
        marks.push(Decoration.line({class: 'cm-frontmatter-source'}).range(doc.line(l).from));
    }
  }
  const inFrontMatter = (pos: number) => fm !== null && pos >= fm.from && pos <= fm.to;

  if (structural) {
    for (const c of meeting(scan.candidates, from, to)) {
      if (c.kind === 'math') {
        const cursorInside =
          editableState &&
          state.selection.ranges.some((r) => r.empty && r.head > c.from && r.head < c.to);
        const selected = state.selection.ranges.some(
          (r) => !r.empty && r.from < c.to && r.to > c.from,
        );
        if (cursorInside || selected) continue;
        const start = c.block ? doc.lineAt(c.from).from : c.from;
        widgets.push(
          Decoration.replace({widget: new MathWidget(c, start), block: c.block}).range(
            start,
            c.block ? doc.lineAt(c.to).to : c.to,
          ),
        );
      } else {
        const main = state.selection.main;
        if (
          isRevealed(state, c.from, c.to) ||
          (editableState && main.from <= c.to && main.to >= c.from)
        )
          continue;
        const from = c.block ? doc.lineAt(c.from).from : c.from;
        const to = c.block ? doc.lineAt(Math.max(c.from, c.to - 1)).to : c.to;
        widgets.push(
          Decoration.replace({widget: new HtmlWidget(c, from), block: c.block}).range(from, to),
        );
      }
    }

    for (const callout of meeting(scan.callouts, from, to)) {
      if (inFrontMatter(callout.from)) continue;
      const main = state.selection.main;
      if (
        isRevealed(state, callout.from, callout.to) ||
        (editableState && main.from <= callout.to && main.to >= callout.from)
      )
        continue;
      widgets.push(
        Decoration.replace({widget: new CalloutWidget(callout), block: true}).range(
          callout.from,
          callout.to,
        ),
      );
    }
  }

  const lineClass = (pos: number, cls: string) =>
    marks.push(Decoration.line({class: cls}).range(doc.lineAt(pos).from));
  const mark = (from: number, to: number, cls: string) => {
    if (to > from) marks.push(Decoration.mark({class: cls}).range(from, to));
  };

  syntaxTree(state).iterate({
    from,
    to,
    enter(ref) {
      const name = ref.name;
      if (inFrontMatter(ref.from)) return name === 'Document' ? undefined : false;
      if (structural && !CONTAINERS.has(name) && name !== 'Table' && name !== 'ListMark')
        return false;
      const node = ref.node;
      const heading = HEADING.exec(name);
      if (heading) {
        const line = doc.lineAt(ref.from);
        const active = lineActive(state, line.from, line.to);
        lineClass(ref.from, 'cm-heading-line' + (active ? ' cm-markdown-source-line' : ''));
        for (const m of node.getChildren('HeaderMark')) {
          let from = m.from;
          let to = m.to;
          if (
            m.from === ref.from ||
            m.from === line.from + (line.text.length - line.text.trimStart().length)
          ) {
            while (to < line.to && (text.at(to) === ' ' || text.at(to) === '\t')) to++;
          } else {
            while (from > line.from && (text.at(from - 1) === ' ' || text.at(from - 1) === '\t'))
              from--;
          }
          mark(from, to, 'cm-heading-marker' + (active ? MARKER_ACTIVE : ''));
        }
        return undefined;
      }
      if (
        name === 'EmphasisMark' ||
        name === 'StrikethroughMark' ||
        (name === 'CodeMark' && node.parent?.name === 'InlineCode')
      ) {
        const line = doc.lineAt(ref.from);
        mark(
          ref.from,
          ref.to,
          'cm-formatting-marker' + (lineActive(state, line.from, line.to) ? MARKER_ACTIVE : ''),
        );
        return false;
      }
      if (name === 'FencedCode' || name === 'CodeBlock') {
        const first = doc.lineAt(ref.from);
        const last = doc.lineAt(
          Math.max(ref.from, ref.to - (text.at(ref.to - 1) === '\n' ? 1 : 0)),
        );
        const active =
          isRevealed(state, ref.from, ref.to) ||
          state.selection.ranges.some((r) => r.head >= ref.from && r.head <= ref.to);
        for (let l = first.number; l <= last.number; l++) {
          let cls = 'cm-code-block';
          if (l === first.number) cls += ' cm-code-block-first';
          if (l === last.number) cls += ' cm-code-block-last';
          lineClass(doc.line(l).from, cls);
        }
        const suffix = active ? ' cm-code-fence-active' : '';
        for (const m of node.getChildren('CodeMark'))
          mark(m.from, m.to, 'cm-code-fence-marker' + suffix);
        for (const m of node.getChildren('CodeInfo'))
          mark(m.from, m.to, 'cm-code-language' + suffix);
        let code: string;
        if (name === 'FencedCode') {
          const closed = last.number > first.number && /^\s*(`{3,}|~{3,})\s*$/.test(last.text);
          code = doc.sliceString(
            Math.min(first.to + 1, doc.length),
            closed ? Math.max(first.to + 1, last.from - 1) : last.to,
          );
        } else code = doc.sliceString(ref.from, last.to);
        widgets.push(
          Decoration.widget({widget: new CopyWidget(code, config.copyText), side: 1}).range(
            first.to,
          ),
        );
        return false;
      }
      if (name === 'HorizontalRule') {
        const line = doc.lineAt(ref.from);
        const active = lineActive(state, line.from, line.to);
        marks.push(
          Decoration.line({
            class: 'cm-divider-line' + (active ? ' cm-markdown-source-line' : ''),
            attributes: {style: 'margin: 0; padding-top: 0.35em; padding-bottom: 0.35em'},
          }).range(line.from),
        );
        mark(ref.from, ref.to, 'cm-divider-marker' + (active ? MARKER_ACTIVE : ''));
        return false;
      }
      if (name === 'Table') {
        const first = doc.lineAt(ref.from);
        const last = doc.lineAt(
          Math.max(ref.from, ref.to - (text.at(ref.to - 1) === '\n' ? 1 : 0)),
        );
        const shown =
          isRevealed(state, first.from, last.to) ||
          (editableState && touches(state, first.from, last.to));
        if (shown) {
          for (let l = first.number; l <= last.number; l++)
            lineClass(doc.line(l).from, 'cm-table-source');
        } else {
          const lines: string[] = [];
          for (let l = first.number; l <= last.number; l++) lines.push(doc.line(l).text);
          widgets.push(
            Decoration.replace({widget: new TableWidget(lines), block: true}).range(
              first.from,
              last.to,
            ),
          );
        }
        return false;
      }
      if (name === 'ListMark') {
        listLine(state, node, text, marks, widgets);
        return false;
      }
      return undefined;
    },
  });

  return {widgets, marks};
}

// Which of two replacing decorations with the same range wins: the order a single pass over the
// note finds them in.
function rank(d: Decoration): number {
  const w = (d.spec as {widget?: WidgetType}).widget;
  if (w instanceof FrontMatterWidget) return 0;
  if (w instanceof MathWidget || w instanceof HtmlWidget) return 1;
  if (w instanceof CalloutWidget) return 2;
  if (w instanceof TableWidget) return 3;
  return 4;
}

const byPlace = (a: Range<Decoration>, b: Range<Decoration>) =>
  a.from - b.from || b.to - a.to || rank(a.value) - rank(b.value);

// Of overlapping replacements the first (outermost) wins, which keeps the set valid for the view.
function outermost(widgets: Range<Decoration>[]): Range<Decoration>[] {
  widgets.sort(byPlace);
  const kept: Range<Decoration>[] = [];
  let coveredTo = -1;
  for (const w of widgets) {
    if (w.from === w.to || w.from < coveredTo) continue;
    kept.push(w);
    coveredTo = w.to;
  }
  return kept;
}

// The replacing decorations meeting the regions, each once (one reaching across two regions is
// found in both).
function replacingIn(state: EditorState, regions: Region[]): Range<Decoration>[] {
  const out: Range<Decoration>[] = [];
  const seen = new Set<string>();
  for (const r of regions) {
    for (const w of collect(state, r.from, r.to, true).widgets) {
      if (!meets(regions, w.from, w.to)) continue;
      if (regions.length > 1) {
        const id = `${w.from}:${w.to}:${rank(w.value)}`;
        if (seen.has(id)) continue;
        seen.add(id);
      }
      out.push(w);
    }
  }
  return out;
}

function buildReplaced(state: EditorState): Replaced {
  const raw = replacingIn(state, [{from: 0, to: state.doc.length}]);
  return {raw: Decoration.set(raw, true), set: Decoration.set(outermost(raw), true), touched: null};
}

// The regions grown until no decoration of the sets crosses their edges, so which one wins
// inside them depends on nothing outside. Given the old and the new raw set: a decoration that
// lost to one now gone must be chosen again.
function closeOver(sets: DecorationSet[], regions: Region[]): Region[] {
  let out = regions;
  for (;;) {
    let grown = false;
    const next = out.map((r) => {
      let {from, to} = r;
      for (const set of sets)
        set.between(r.from, r.to, (f, t) => {
          from = Math.min(from, f);
          to = Math.max(to, t);
        });
      if (from !== r.from || to !== r.to) grown = true;
      return {from, to};
    });
    out = normalize(next);
    if (!grown) return out;
  }
}

// Replaces what meets the regions in a moved set by `add`.
function patch<T extends RangeValue>(
  set: RangeSet<T>,
  regions: Region[],
  add: Range<T>[],
): RangeSet<T> {
  if (regions.length === 0) return set;
  return set.update({
    add,
    sort: true,
    filter: (from, to) => !meets(regions, from, to),
    filterFrom: regions[0].from,
    filterTo: regions[regions.length - 1].to,
  });
}

const sameVisibility = (a: FrontmatterVisibility | undefined, b: FrontmatterVisibility) =>
  a !== undefined && a.hidden === b.hidden && a.toggledSinceMove === b.toggledSinceMove;

// What a transaction may have changed among the replacing decorations: where the text, tree or
// scans changed, and around the old and new selection and hover when those moved.
function changedRegions(tr: Transaction): Region[] {
  const {startState, state} = tr;
  const regions: Region[] = [];
  const scan = state.field(documentScanField);
  if (startState.field(documentScanField, false) !== scan) regions.push(...scan.changed);
  if (tr.selection) {
    for (const r of startState.selection.map(tr.changes).ranges) regions.push(r);
    for (const r of state.selection.ranges) regions.push(r);
  }
  const oldHover = hoverRange(startState);
  const newHover = hoverRange(state);
  const movedHover = oldHover && {
    from: tr.changes.mapPos(oldHover.from, 1),
    to: tr.changes.mapPos(oldHover.to, -1),
  };
  if (movedHover?.from !== newHover?.from || movedHover?.to !== newHover?.to) {
    if (movedHover)
      regions.push({from: movedHover.from, to: Math.max(movedHover.from, movedHover.to)});
    if (newHover) regions.push(newHover);
  }
  const visibility = state.field(frontmatterVisibility);
  if (!sameVisibility(startState.field(frontmatterVisibility, false), visibility))
    regions.push({from: 0, to: scan.frontMatter?.to ?? 0});
  return wholeLines(state.doc, regions);
}

function updateReplaced(value: Replaced, tr: Transaction): Replaced {
  if (tr.reconfigured) return buildReplaced(tr.state);
  const regions = changedRegions(tr);
  if (regions.length === 0) return value;
  const moved = value.raw.map(tr.changes);
  const raw = patch(moved, regions, replacingIn(tr.state, regions));
  const closed = closeOver([moved, raw], regions);
  const drawn: Range<Decoration>[] = [];
  for (const r of closed) {
    const inside: Range<Decoration>[] = [];
    raw.between(r.from, r.to, (from, to, d) => {
      inside.push(d.range(from, to));
    });
    drawn.push(...outermost(inside));
  }
  return {raw, set: patch(value.set.map(tr.changes), closed, drawn), touched: closed};
}

// Whether a decoration of the set, of blocks only when asked, overlaps (from, to).
function covered(set: DecorationSet, from: number, to: number, blocksOnly: boolean): boolean {
  let hit = false;
  set.between(Math.floor(from), Math.ceil(to), (f, t, d) => {
    if (f < to && t > from && (!blocksOnly || d.spec.block)) {
      hit = true;
      return false;
    }
    return undefined;
  });
  return hit;
}

// The marks, line classes and point widgets over [from, to); anything inside a replaced stretch
// is not drawn.
function buildVisible(state: EditorState, replaced: Replaced, from: number, to: number) {
  const {widgets, marks} = collect(state, from, to, false);
  const {set} = replaced;
  const points = widgets.filter((w) => w.from === w.to && !covered(set, w.from, w.from, false));
  const visible = marks.filter((m) =>
    m.from === m.to
      ? !covered(set, m.from - 0.5, m.from + 0.5, true)
      : !covered(set, m.from, m.from + 0.5, false),
  );
  return Decoration.set([...points, ...visible], true);
}

function joinSets(replaced: DecorationSet, visible: DecorationSet): DecorationSet {
  const out: Range<Decoration>[] = [];
  for (const set of [replaced, visible])
    for (let c = set.iter(); c.value; c.next()) out.push(c.value.range(c.from, c.to));
  return Decoration.set(out, true);
}

// All decorations over the whole note, built from scratch.
export function buildPreviewDecorations(state: EditorState): DecorationSet {
  const replaced = buildReplaced(state);
  return joinSets(replaced.set, buildVisible(state, replaced, 0, state.doc.length));
}

function listLine(
  state: EditorState,
  mark: SyntaxNode,
  text: DocText,
  marks: Range<Decoration>[],
  widgets: Range<Decoration>[],
) {
  const doc = state.doc;
  const line = doc.lineAt(mark.from);
  if (text.slice(line.from, mark.from).trim() !== '') return;
  const item = mark.parent;
  const list = item?.parent;
  if (!item || !list || (list.name !== 'BulletList' && list.name !== 'OrderedList')) return;
  const bullet = list.name === 'BulletList';
  const root = ancestor(list, ['ListItem']) === null;
  const task = item.getChild('Task');
  const taskMarker = task?.getChild('TaskMarker') ?? null;
  const revealed = isRevealed(state, line.from, line.to);
  let cls = 'cm-list-line';
  if (root) cls += ' cm-list-root-line';
  if (bullet) cls += ' cm-bullet-line';
  if (taskMarker) cls += ' cm-task-line';
  if (root && isLastLineOfList(list, line.number, doc)) cls += ' cm-list-root-end';

  const width = (from: number, to: number) => text.slice(from, to).replace(/\t/g, '    ').length;
  let spaces = mark.to;
  while (spaces < line.to && (text.at(spaces) === ' ' || text.at(spaces) === '\t')) spaces++;
  let indent = `${width(line.from, spaces)}ch` + (bullet ? ' + 0.18em' : '');

  if (taskMarker) {
    const boxFrom = taskMarker.from;
    const boxTo = taskMarker.to;
    const checked = /\[[xX]\]/.test(text.slice(boxFrom, boxTo));
    let after = boxTo;
    while (after < line.to && (text.at(after) === ' ' || text.at(after) === '\t')) after++;
    if (checked && after < line.to)
      marks.push(Decoration.mark({class: 'cm-todo-done-text'}).range(after, line.to));
    const shown =
      revealed ||
      state.selection.ranges.some((r) =>
        r.empty ? r.head >= mark.from && r.head <= boxTo : r.from <= boxTo && r.to >= mark.from,
      );
    const before = text.slice(line.from, boxFrom);
    if (shown || !/[-+*][ \t]+$/.test(before)) {
      marks.push(Decoration.mark({class: 'cm-task-marker'}).range(boxFrom, boxTo));
      indent = `${width(line.from, after)}ch`;
    } else {
      widgets.push(
        Decoration.replace({widget: new CheckboxWidget(checked, boxFrom + 1 - mark.from)}).range(
          mark.from,
          boxTo,
        ),
      );
      indent = `${width(line.from, mark.from)}ch + 1.43em + ${width(boxTo, after)}ch`;
    }
  } else if (bullet) {
    marks.push(
      Decoration.mark({class: 'cm-bullet-marker' + (revealed ? MARKER_ACTIVE : '')}).range(
        mark.from,
        mark.to,
      ),
    );
  }
  marks.push(
    Decoration.line({class: cls, attributes: {style: `--tv-list-indent: calc(${indent})`}}).range(
      line.from,
    ),
  );
}

function isLastLineOfList(list: SyntaxNode, lineNumber: number, doc: EditorState['doc']): boolean {
  let end = list.to;
  if (end > 0 && doc.sliceString(end - 1, end) === '\n') end--;
  const lastItem = list.lastChild;
  return (
    lastItem !== null &&
    doc.lineAt(lastItem.from).number === lineNumber &&
    doc.lineAt(end).number === lineNumber
  );
}

// ---- the fields and their recompute rule ----

const replacedField = StateField.define<Replaced>({
  create: (state) => buildReplaced(state),
  update: updateReplaced,
  provide: (f) => EditorView.decorations.from(f, (r) => r.set),
});

// Text beyond the visible ranges that is decorated too, so a small scroll shows no undecorated
// lines before the update lands.
const MARGIN = 2000;

function visibleSpan(view: EditorView): {from: number; to: number} {
  const ranges = view.visibleRanges;
  const length = view.state.doc.length;
  // Before the first measure, what the editor means to draw: decorated now, the measure that
  // follows finds it done.
  const from = ranges.length ? ranges[0].from : view.viewport.from;
  const to = ranges.length ? ranges[ranges.length - 1].to : view.viewport.to;
  return {from: Math.max(0, from - MARGIN), to: Math.min(length, to + MARGIN)};
}

// The regions grown to the top-level blocks they meet: what the marks and line classes of a
// block show may depend on any of its lines (a code block's fences on the cursor inside it).
function wholeBlocks(state: EditorState, regions: Region[]): Region[] {
  const top = syntaxTree(state).topNode;
  return normalize(
    regions.map((r) => {
      const first = top.childAfter(r.from);
      const before = top.childBefore(r.from);
      const last = top.childBefore(r.to);
      const after = top.childAfter(r.to);
      let from = r.from;
      let to = r.to;
      for (const b of [first, before, last, after]) {
        if (b && b.from <= r.to && b.to >= r.from) {
          from = Math.min(from, b.from);
          to = Math.max(to, b.to);
        }
      }
      return {from, to};
    }),
  );
}

// The marks, line classes and point widgets cover only the visible part of the note (and a
// margin); they follow the replacing field (which changes with the text, tree, selection and
// hover) and the viewport. An update inside the decorated stretch builds again only the blocks
// the replacing field reports touched; a viewport beyond it builds the stretch anew.
const visiblePlugin = ViewPlugin.fromClass(
  class {
    decorations: DecorationSet;
    span: {from: number; to: number};
    constructor(view: EditorView) {
      this.span = visibleSpan(view);
      this.decorations = this.build(view);
    }
    update(update: ViewUpdate) {
      const replaced = update.state.field(replacedField);
      const changed = update.startState.field(replacedField) !== replaced;
      if (!update.viewportChanged && !changed) return;
      const want = visibleSpan(update.view);
      const span = {
        from: update.changes.mapPos(this.span.from, 1),
        to: update.changes.mapPos(this.span.to, -1),
      };
      const touched = replaced.touched;
      if (
        update.transactions.length !== 1 ||
        (changed && !touched) ||
        want.from < span.from ||
        want.to > span.to
      ) {
        this.span = want;
        this.decorations = this.build(update.view);
        return;
      }
      this.span = span;
      if (!changed) {
        this.decorations = this.decorations.map(update.changes);
        return;
      }
      const regions = wholeBlocks(update.state, touched!)
        .map((r) => ({from: Math.max(r.from, span.from), to: Math.min(r.to, span.to)}))
        .filter((r) => r.from <= r.to);
      const add: Range<Decoration>[] = [];
      for (const r of regions) {
        const built = buildVisible(update.state, replaced, r.from, r.to);
        for (let c = built.iter(); c.value; c.next())
          if (meets(regions, c.from, c.to)) add.push(c.value.range(c.from, c.to));
      }
      this.decorations = patch(this.decorations.map(update.changes), regions, add);
    }
    build(view: EditorView): DecorationSet {
      return buildVisible(
        view.state,
        view.state.field(replacedField),
        this.span.from,
        this.span.to,
      );
    }
  },
  {decorations: (p) => p.decorations},
);

// The editor's current decorations of a state: the replacing field and the rest built over the
// whole note (a view draws only its visible part; see `viewDecorations`).
export function previewDecorations(state: EditorState): DecorationSet {
  const replaced = state.field(replacedField);
  return joinSets(replaced.set, buildVisible(state, replaced, 0, state.doc.length));
}

// The decorations a view draws now: the replacing field and the visible part.
export function viewDecorations(view: EditorView): DecorationSet {
  const plugin = view.plugin(visiblePlugin);
  return joinSets(
    view.state.field(replacedField).set,
    plugin ? plugin.decorations : Decoration.none,
  );
}

// ---- gutter line classes ----

class LineClassMarker extends GutterMarker {
  constructor(readonly elementClass: string) {
    super();
  }
  eq(other: GutterMarker): boolean {
    return other instanceof LineClassMarker && other.elementClass === this.elementClass;
  }
}

const headingMarkers = [1, 2, 3, 4, 5, 6].map(
  (level) => new LineClassMarker(`cm-heading-gutter-line cm-heading-gutter-line-${level}`),
);
const codeMarker = new LineClassMarker('cm-code-gutter-line');

// The markers of the lines inside the regions.
function gutterIn(state: EditorState, regions: Region[]): Range<GutterMarker>[] {
  const doc = state.doc;
  const fm = documentScan(state).frontMatter;
  const ranges: Range<GutterMarker>[] = [];
  for (const region of regions) {
    const add = (marker: GutterMarker, line: number) => {
      if (line >= region.from && line <= region.to) ranges.push(marker.range(line));
    };
    syntaxTree(state).iterate({
      from: region.from,
      to: region.to,
      enter(ref) {
        if (fm && ref.from <= fm.to && ref.name !== 'Document') return false;
        const heading = HEADING.exec(ref.name);
        if (heading) {
          add(headingMarkers[Number(heading[1]) - 1], doc.lineAt(ref.from).from);
          return false;
        }
        if (ref.name === 'FencedCode' || ref.name === 'CodeBlock') {
          const end =
            ref.to > ref.from && doc.sliceString(ref.to - 1, ref.to) === '\n' ? ref.to - 1 : ref.to;
          const first = doc.lineAt(Math.max(ref.from, region.from)).number;
          const last = doc.lineAt(Math.min(end, region.to)).number;
          for (let l = first; l <= last; l++) add(codeMarker, doc.line(l).from);
          return false;
        }
        // Headings and code blocks sit only in containers; inline content holds neither.
        return CONTAINERS.has(ref.name) ? undefined : false;
      },
    });
  }
  return ranges;
}

export function buildGutterClasses(state: EditorState): RangeSet<GutterMarker> {
  return RangeSet.of(gutterIn(state, [{from: 0, to: state.doc.length}]), true);
}

export function gutterClasses(state: EditorState): RangeSet<GutterMarker> {
  return state.field(gutterClassField);
}

// Markers depend on the tree and front matter, which change only where the scan says.
const gutterClassField = StateField.define<RangeSet<GutterMarker>>({
  create: buildGutterClasses,
  update(value, tr) {
    const scan = tr.state.field(documentScanField);
    if (tr.reconfigured) return buildGutterClasses(tr.state);
    if (tr.startState.field(documentScanField, false) === scan) return value;
    const regions = wholeLines(tr.state.doc, scan.changed);
    return patch(value.map(tr.changes), regions, gutterIn(tr.state, regions));
  },
  provide: (f) => gutterLineClass.from(f),
});

// Escape with one empty cursor strictly inside a math span moves the cursor after it.
const escapeMath = Prec.high(
  keymap.of([
    {
      key: 'Escape',
      run(view) {
        const sel = view.state.selection;
        if (sel.ranges.length !== 1 || !sel.main.empty) return false;
        const head = sel.main.head;
        const span = documentScan(view.state).candidates.find(
          (c) => c.kind === 'math' && head > c.from && head < c.to,
        );
        if (!span) return false;
        view.dispatch({selection: EditorSelection.cursor(span.to)});
        return true;
      },
    },
  ]),
);

export function livePreview(options: LivePreviewOptions = {}): Extension {
  const config: BuildConfig = {
    onFrontmatterToggle: options.onFrontmatterToggle,
    copyText: options.copyText ?? defaultCopy,
  };
  return [
    hoverTracking(),
    documentScanField,
    frontmatterVisibility,
    buildConfig.init(() => config),
    replacedField,
    visiblePlugin,
    gutterClassField,
    escapeMath,
    previewTheme,
  ];
}
