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
//   buildPreviewDecorations(state): DecorationSet   the decorations built from scratch
//   previewDecorations(state): DecorationSet        the editor's current replacing set joined
//                                                    with the rest built over the whole note
//   viewDecorations(view): DecorationSet            what a view draws now
//   isRevealed(state, from, to): boolean             the reveal rule
//   buildGutterClasses(state): RangeSet<GutterMarker> heading and code line classes for gutters
//
// The replacing decorations (block widgets and widgets standing in for text, which may cross
// line breaks and so must come from a state field) are built over the whole note, rebuilt only
// when the document, configuration, syntax tree, selection, hover record or front matter
// visibility changed. Marks, line classes and point widgets, the bulk of a note, come from a view
// plugin over the visible ranges and a margin, rebuilt when the replacing set or the viewport
// changed. Both read the incremental syntax tree, so within the visible text they equal a
// rebuild from scratch over the same state.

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
import {RangeSet} from '@codemirror/state';
import {syntaxTree} from '@codemirror/language';
import type {SyntaxNode} from '@lezer/common';
import {hoverField, hoverRange, hoverEffect, hoverTracking} from './hover';
import {
  documentScan,
  documentScanField,
  type Callout,
  type Candidate,
  type FrontMatter,
} from './scan';
import {renderFrontMatterFields, renderInlineHtml, renderMath, renderTable} from './render';
import {previewTheme} from './theme';
import {Spans} from './spans';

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
    if (tr.docChanged || tr.selection) next = {...next, toggledSinceMove: false};
    for (const e of tr.effects) {
      if (e.is(setFrontmatterHidden))
        next = {hidden: e.value, toggledSinceMove: next.toggledSinceMove};
      if (e.is(toggleFrontmatter)) next = {hidden: e.value, toggledSinceMove: true};
    }
    return next;
  },
});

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

class MathWidget extends PreviewWidget {
  constructor(readonly c: Candidate) {
    super(`${c.display}|${c.block}|${c.source}|${c.innerFrom}`);
  }
  toDOM(view: EditorView): HTMLElement {
    const el = document.createElement(this.c.block ? 'div' : 'span');
    el.className = 'cm-markup-preview cm-math-preview' + (this.c.block ? ' cm-markup-block' : '');
    const body = document.createElement(this.c.block ? 'div' : 'span');
    body.innerHTML = renderMath(this.c.source, this.c.display);
    el.append(body);
    if (editable(view)) {
      const {innerFrom, innerTo} = this.c;
      el.append(
        button('Edit math', 'cm-markup-edit', () => {
          view.dispatch({selection: EditorSelection.single(innerFrom, innerTo)});
          view.focus();
        }),
      );
    }
    return this.c.block ? blockWrap(el, '1em') : el;
  }
}

class HtmlWidget extends PreviewWidget {
  constructor(readonly c: Candidate) {
    super(`${c.block}|${c.source}|${c.from}`);
  }
  toDOM(view: EditorView): HTMLElement {
    const el = document.createElement(this.c.block ? 'div' : 'span');
    el.className = 'cm-markup-preview cm-html-preview' + (this.c.block ? ' cm-markup-block' : '');
    el.append(renderInlineHtml(this.c.source));
    if (editable(view)) {
      const at = this.c.from + 1;
      el.append(
        button('Edit HTML', 'cm-markup-edit', () => {
          view.dispatch({selection: EditorSelection.cursor(at)});
          view.focus();
        }),
      );
    }
    return this.c.block ? blockWrap(el, '1em') : el;
  }
}

class TableWidget extends PreviewWidget {
  constructor(
    readonly lines: string[],
    readonly from: number,
  ) {
    super(`${from}|${lines.join('\n')}`);
  }
  toDOM(view: EditorView): HTMLElement {
    const el = document.createElement('div');
    el.className = 'cm-markdown-table';
    el.append(renderTable(this.lines));
    if (editable(view)) {
      const at = this.from;
      el.append(
        button('Edit table', 'cm-markup-edit', () => {
          view.dispatch({selection: EditorSelection.cursor(at)});
          view.focus();
        }),
      );
    }
    return blockWrap(el, '1em');
  }
}

class CalloutWidget extends PreviewWidget {
  constructor(readonly c: Callout) {
    super(`${c.from}|${c.kind}|${c.title}|${c.body.join('\n')}`);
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
    const at = this.c.from;
    aside.addEventListener('mousedown', (e) => {
      e.preventDefault();
      view.dispatch({selection: EditorSelection.cursor(at)});
      view.focus();
    });
    return blockWrap(aside, '0.7em');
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
    readonly boxFrom: number,
  ) {
    super(`${checked}|${boxFrom}`);
  }
  toDOM(view: EditorView): HTMLElement {
    const box = document.createElement('input');
    box.type = 'checkbox';
    box.className = 'cm-todo-checkbox';
    box.checked = this.checked;
    box.disabled = view.state.readOnly;
    box.setAttribute('aria-label', this.checked ? 'Mark todo incomplete' : 'Mark todo complete');
    const at = this.boxFrom + 1;
    box.addEventListener('change', () => {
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

function ancestor(node: SyntaxNode, names: string[]): SyntaxNode | null {
  for (let p = node.parent; p; p = p.parent) if (names.includes(p.name)) return p;
  return null;
}

// What the document-wide pass keeps: the replacing decorations (block widgets and widgets that
// stand in for text, some crossing line breaks, so they must come from a state field) and the
// stretches they cover, against which the visible pass drops what is not drawn.
interface Replaced {
  set: DecorationSet;
  all: Spans;
  blocks: Spans;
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
  const text = scan.text;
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
    for (const c of scan.candidates) {
      if (c.kind === 'math') {
        const cursorInside =
          editableState &&
          state.selection.ranges.some((r) => r.empty && r.head > c.from && r.head < c.to);
        const selected = state.selection.ranges.some(
          (r) => !r.empty && r.from < c.to && r.to > c.from,
        );
        if (cursorInside || selected) continue;
        widgets.push(
          Decoration.replace({widget: new MathWidget(c), block: c.block}).range(
            c.block ? doc.lineAt(c.from).from : c.from,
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
          Decoration.replace({widget: new HtmlWidget(c), block: c.block}).range(from, to),
        );
      }
    }

    for (const callout of scan.callouts) {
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
            while (to < line.to && (text[to] === ' ' || text[to] === '\t')) to++;
          } else {
            while (from > line.from && (text[from - 1] === ' ' || text[from - 1] === '\t')) from--;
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
        const last = doc.lineAt(Math.max(ref.from, ref.to - (text[ref.to - 1] === '\n' ? 1 : 0)));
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
        const last = doc.lineAt(Math.max(ref.from, ref.to - (text[ref.to - 1] === '\n' ? 1 : 0)));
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
            Decoration.replace({widget: new TableWidget(lines, first.from), block: true}).range(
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

// The replacing decorations of the whole note. Of overlapping replacements the first (outermost)
// wins, which also keeps the set valid for the view.
function buildReplaced(state: EditorState): Replaced {
  const {widgets} = collect(state, 0, state.doc.length, true);
  widgets.sort((a, b) => a.from - b.from || b.to - a.to);
  const replaced: Range<Decoration>[] = [];
  let coveredTo = -1;
  for (const w of widgets) {
    if (w.from === w.to || w.from < coveredTo) continue;
    replaced.push(w);
    coveredTo = w.to;
  }
  return {
    set: Decoration.set(replaced, true),
    all: new Spans(replaced),
    blocks: new Spans(replaced.filter((r) => r.value.spec.block)),
  };
}

// The marks, line classes and point widgets over [from, to); anything inside a replaced stretch
// is not drawn.
function buildVisible(state: EditorState, replaced: Replaced, from: number, to: number) {
  const {widgets, marks} = collect(state, from, to, false);
  const {all, blocks} = replaced;
  const points = widgets.filter((w) => w.from === w.to && !all.overlaps(w.from, w.from));
  const visible = marks.filter((m) =>
    m.from === m.to
      ? !blocks.overlaps(m.from - 0.5, m.from + 0.5)
      : !all.overlaps(m.from, m.from + 0.5),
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
  text: string,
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
  while (spaces < line.to && (text[spaces] === ' ' || text[spaces] === '\t')) spaces++;
  let indent = `${width(line.from, spaces)}ch` + (bullet ? ' + 0.18em' : '');

  if (taskMarker) {
    const boxFrom = taskMarker.from;
    const boxTo = taskMarker.to;
    const checked = /\[[xX]\]/.test(text.slice(boxFrom, boxTo));
    let after = boxTo;
    while (after < line.to && (text[after] === ' ' || text[after] === '\t')) after++;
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
        Decoration.replace({widget: new CheckboxWidget(checked, boxFrom)}).range(mark.from, boxTo),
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

// ---- the field and its recompute rule ----

function needsRebuild(tr: Transaction): boolean {
  return (
    tr.docChanged ||
    tr.reconfigured ||
    tr.selection !== undefined ||
    syntaxTree(tr.startState) !== syntaxTree(tr.state) ||
    tr.effects.some(
      (e) => e.is(setFrontmatterHidden) || e.is(toggleFrontmatter) || e.is(hoverEffect),
    ) ||
    tr.startState.field(hoverField, false) !== tr.state.field(hoverField, false)
  );
}

const replacedField = StateField.define<Replaced>({
  create: (state) => buildReplaced(state),
  update: (value, tr) => (needsRebuild(tr) ? buildReplaced(tr.state) : value),
  provide: (f) => EditorView.decorations.from(f, (r) => r.set),
});

// Text beyond the visible ranges that is decorated too, so a small scroll shows no undecorated
// lines before the update lands.
const MARGIN = 2000;

function visibleSpan(view: EditorView): {from: number; to: number} {
  const ranges = view.visibleRanges;
  const length = view.state.doc.length;
  if (ranges.length === 0) return {from: 0, to: Math.min(length, MARGIN)};
  return {
    from: Math.max(0, ranges[0].from - MARGIN),
    to: Math.min(length, ranges[ranges.length - 1].to + MARGIN),
  };
}

// The marks, line classes and point widgets cover only the visible part of the note; they follow
// the replacing field (which changes with the text, tree, selection and hover) and the viewport.
const visiblePlugin = ViewPlugin.fromClass(
  class {
    decorations: DecorationSet;
    constructor(view: EditorView) {
      this.decorations = this.build(view);
    }
    update(update: ViewUpdate) {
      if (
        update.viewportChanged ||
        update.startState.field(replacedField) !== update.state.field(replacedField)
      )
        this.decorations = this.build(update.view);
    }
    build(view: EditorView): DecorationSet {
      const {from, to} = visibleSpan(view);
      return buildVisible(view.state, view.state.field(replacedField), from, to);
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

export function buildGutterClasses(state: EditorState): RangeSet<GutterMarker> {
  const doc = state.doc;
  const fm = documentScan(state).frontMatter;
  const ranges: Range<GutterMarker>[] = [];
  syntaxTree(state).iterate({
    enter(ref) {
      if (fm && ref.from <= fm.to && ref.name !== 'Document') return false;
      const heading = HEADING.exec(ref.name);
      if (heading) {
        ranges.push(headingMarkers[Number(heading[1]) - 1].range(doc.lineAt(ref.from).from));
        return false;
      }
      if (ref.name === 'FencedCode' || ref.name === 'CodeBlock') {
        const end =
          ref.to > ref.from && doc.sliceString(ref.to - 1, ref.to) === '\n' ? ref.to - 1 : ref.to;
        for (let l = doc.lineAt(ref.from).number; l <= doc.lineAt(end).number; l++)
          ranges.push(codeMarker.range(doc.line(l).from));
        return false;
      }
      // Headings and code blocks sit only in containers; inline content holds neither.
      return CONTAINERS.has(ref.name) ? undefined : false;
    },
  });
  return RangeSet.of(ranges, true);
}

const gutterClassField = StateField.define<RangeSet<GutterMarker>>({
  create: buildGutterClasses,
  update: (value, tr) =>
    tr.docChanged || syntaxTree(tr.startState) !== syntaxTree(tr.state)
      ? buildGutterClasses(tr.state)
      : value,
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
