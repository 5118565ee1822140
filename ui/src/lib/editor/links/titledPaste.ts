// Titled URL paste: a pasted bare URL becomes "[page title](<url>)" once the page's title is
// known; pasted over selected text it becomes a link with that text at once.
//
// API:
//   titledUrlPaste(options: TitledPasteOptions): Extension
//     readTitle(url, signal): Promise<string>  the page's title text; wire it to
//         CommandClient.readLinkTitlePage(url) and pageTitle(answer.html) (urls.ts), which reads
//         the page with DOMParser so nothing of it enters the document
//     identity(): string | null   the current document and Garden, or null when there is none
//     available(): boolean        a writable note is open (no reading mode, pairing review,
//                                 closing or navigation in progress)
//     report(message: string): void   shows one of the TITLE_* texts
//   cancelTitleLookup(view): void  the page's closing step and navigation cancel a lookup first
//
// Any later edit, selection change, reconfiguration or read-only state cancels a pending
// lookup; a result is applied only while the pasted URL still stands where it was put.

import {
  EditorSelection,
  Prec,
  StateEffect,
  StateField,
  Transaction,
  type EditorState,
  type Extension,
} from '@codemirror/state';
import {EditorView, ViewPlugin, type ViewUpdate} from '@codemirror/view';
import {isolateHistory} from '@codemirror/commands';
import {syntaxTree} from '@codemirror/language';
import {cleanTitle, pastedUrl, titledLink} from './urls';
import {documentScan} from '../preview/scan';

export interface TitledPasteOptions {
  readTitle(url: string, signal: AbortSignal): Promise<string>;
  identity(): string | null;
  available(): boolean;
  report(message: string): void;
}

export const TITLE_TIMED_OUT = 'URL pasted; its page title lookup timed out.';
export const TITLE_MISSING = 'URL pasted; no page title was available.';
export const TITLE_FAILED = 'URL pasted; its page title could not be fetched.';
export const TITLE_LOOKUP_MS = 5000;

interface Lookup {
  identity: string;
  pos: number;
  raw: string;
  url: string;
  time: number;
}

const startLookup = StateEffect.define<Lookup>();
const cancelLookup = StateEffect.define<null>();

const pendingLookup = StateField.define<Lookup | null>({
  create: () => null,
  update(value, tr) {
    for (const e of tr.effects) {
      if (e.is(startLookup)) return e.value;
      if (e.is(cancelLookup)) return null;
    }
    if (tr.docChanged || tr.selection || tr.reconfigured || tr.state.readOnly) return null;
    return value;
  },
});

const GUARDED = new Set([
  'FencedCode',
  'CodeBlock',
  'InlineCode',
  'HTMLBlock',
  'HTMLTag',
  'Link',
  'Image',
  'Autolink',
  'URL',
  'Table',
  'LinkReference',
]);

// Whether a selection lies in or holds a construct where a URL must stay as typed.
function guarded(state: EditorState, from: number, to: number): boolean {
  const fm = documentScan(state).frontMatter;
  if (fm && from <= fm.to && to >= fm.from) return true;
  const tree = syntaxTree(state);
  for (const pos of [from, to]) {
    for (const side of [-1, 1] as const) {
      for (
        let n: ReturnType<typeof tree.resolveInner> | null = tree.resolveInner(pos, side);
        n;
        n = n.parent
      )
        if (GUARDED.has(n.name) && n.from < pos && n.to > pos) return true;
    }
  }
  let inside = false;
  if (to > from)
    tree.iterate({
      from,
      to,
      enter(ref) {
        if (GUARDED.has(ref.name) && ref.from >= from && ref.to <= to) inside = true;
        return !inside;
      },
    });
  if (inside) return true;
  return documentScan(state).candidates.some((c) =>
    from === to ? from > c.from && from < c.to : c.from < to && c.to > from,
  );
}

export function titledUrlPaste(options: TitledPasteOptions): Extension {
  let plainPasteKeys = false;

  const lookups = ViewPlugin.fromClass(
    class {
      lookup: Lookup | null = null;
      controller: AbortController | null = null;
      timer: ReturnType<typeof setTimeout> | null = null;

      constructor(readonly view: EditorView) {}

      update(update: ViewUpdate) {
        const current = update.state.field(pendingLookup);
        if (current === this.lookup) return;
        this.stop();
        if (current) this.begin(current);
      }

      stop() {
        this.controller?.abort();
        if (this.timer !== null) clearTimeout(this.timer);
        this.lookup = null;
        this.controller = null;
        this.timer = null;
      }

      valid(lookup: Lookup, controller: AbortController): boolean {
        const state = this.view.state;
        return (
          !controller.signal.aborted &&
          state.field(pendingLookup) === lookup &&
          !state.readOnly &&
          options.available() &&
          options.identity() === lookup.identity &&
          state.sliceDoc(lookup.pos, lookup.pos + lookup.raw.length) === lookup.raw
        );
      }

      begin(lookup: Lookup) {
        const controller = new AbortController();
        this.lookup = lookup;
        this.controller = controller;
        this.timer = setTimeout(() => {
          const stillValid = this.valid(lookup, controller);
          controller.abort();
          if (stillValid) {
            this.view.dispatch({effects: cancelLookup.of(null)});
            options.report(TITLE_TIMED_OUT);
          }
        }, TITLE_LOOKUP_MS);
        options.readTitle(lookup.url, controller.signal).then(
          (title) => {
            if (!this.valid(lookup, controller)) return;
            const clean = cleanTitle(title);
            if (!clean) {
              this.view.dispatch({effects: cancelLookup.of(null)});
              options.report(TITLE_MISSING);
              return;
            }
            const insert = titledLink(clean, lookup.url);
            this.view.dispatch({
              changes: {from: lookup.pos, to: lookup.pos + lookup.raw.length, insert},
              userEvent: 'input.type.titledPaste',
              annotations: [Transaction.time.of(lookup.time), isolateHistory.of('after')],
              effects: cancelLookup.of(null),
            });
          },
          () => {
            if (!this.valid(lookup, controller)) return;
            this.view.dispatch({effects: cancelLookup.of(null)});
            options.report(TITLE_FAILED);
          },
        );
      }

      destroy() {
        this.stop();
      }
    },
  );

  // Ahead of the Markdown language's own URL paste, which would make links anywhere.
  const handlers = Prec.high(
    EditorView.domEventHandlers({
      keydown(event) {
        plainPasteKeys =
          (event.ctrlKey || event.metaKey) && event.shiftKey && event.key.toLowerCase() === 'v';
        return false;
      },
      paste(event, view) {
        const plain = plainPasteKeys;
        plainPasteKeys = false;
        const state = view.state;
        const data = event.clipboardData;
        if (plain || view.composing || state.readOnly || !state.facet(EditorView.editable) || !data)
          return false;
        if (state.selection.ranges.length !== 1) return false;
        if ([...(data.types ?? [])].includes('text/html')) return false;
        const url = pastedUrl(data.getData('text/plain'));
        if (!url) return false;
        const identity = options.identity();
        const {from, to} = state.selection.main;
        if (identity === null || (from === to && !options.available())) return false;
        const selected = state.sliceDoc(from, to);
        if (/[\r\n]/.test(selected) || guarded(state, from, to)) return false;
        event.preventDefault();
        if (from !== to) {
          const insert = titledLink(selected, url);
          view.dispatch({
            changes: {from, to, insert},
            selection: EditorSelection.cursor(from + insert.length),
            userEvent: 'input.paste',
            annotations: isolateHistory.of('full'),
          });
          return true;
        }
        const time = Date.now();
        view.dispatch({
          changes: {from, insert: url},
          selection: EditorSelection.cursor(from + url.length),
          userEvent: 'input.paste',
          annotations: isolateHistory.of('full'),
          effects: startLookup.of({identity, pos: from, raw: url, url, time}),
        });
        return true;
      },
    }),
  );

  return [pendingLookup, lookups, handlers];
}

export function cancelTitleLookup(view: EditorView): void {
  if (view.state.field(pendingLookup, false)) view.dispatch({effects: cancelLookup.of(null)});
}
