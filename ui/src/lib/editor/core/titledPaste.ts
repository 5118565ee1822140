// Titled URL paste: a pasted web URL over selected text becomes a link with that text; pasted at
// a cursor, the raw URL goes in at once and is replaced by a link titled with the page's title
// when the lookup answers in time and nothing has moved meanwhile.
import {syntaxTree} from '@codemirror/language';
import {
  Annotation,
  EditorState,
  StateEffect,
  StateField,
  Transaction,
  type Extension,
} from '@codemirror/state';
import {EditorView, ViewPlugin, type ViewUpdate} from '@codemirror/view';
import type {TitledUrlPaste} from '../types';
import {cleanTitle, pastedUrl, titledLink} from '../links/urls';
import {historyBoundary, USER_EVENTS} from './annotations';

export const TITLE_LOOKUP_TIMEOUT_MS = 5_000;
export const TITLED_PASTE_STATUS = {
  timedOut: 'URL pasted; its page title lookup timed out.',
  noTitle: 'URL pasted; no page title was available.',
  failed: 'URL pasted; its page title could not be fetched.',
} as const;

// Syntax where a pasted URL stays what it is.
const PROTECTED_NODES = new Set([
  'Frontmatter',
  'UnclosedFrontmatter',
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

function touchesProtected(state: EditorState, from: number, to: number): boolean {
  let hit = false;
  syntaxTree(state).iterate({
    from,
    to,
    enter(node) {
      if (hit) return false;
      if (PROTECTED_NODES.has(node.name) && node.from <= to && node.to >= from) {
        // An empty selection at the very edge of a node is outside it.
        if (from === to && (node.to === from || node.from === from)) return;
        hit = true;
      }
    },
  });
  return hit;
}

// Sent when the page leaves the editor or starts closing: a pending lookup ends unreported.
export const cancelTitleLookup = StateEffect.define<null>();

// Marks the edits of the titled paste itself, which do not cancel its lookup.
const ownEdit = Annotation.define<boolean>();
const setPending = StateEffect.define<boolean>();

// Whether a title lookup is pending; the first other edit or selection change ends it.
const lookupPending = StateField.define<boolean>({
  create: () => false,
  update(value, tr) {
    for (const e of tr.effects) if (e.is(setPending)) return e.value;
    return value && !tr.annotation(ownEdit) && (tr.docChanged || tr.selection) ? false : value;
  },
});

// While a lookup is pending, the next edit (which cancels it) starts an undo step of its own.
const pendingBoundary = EditorState.transactionExtender.of((tr) =>
  tr.startState.field(lookupPending, false) && tr.docChanged && !tr.annotation(ownEdit)
    ? {annotations: historyBoundary.of('before')}
    : null,
);

interface Pending {
  identity: string;
  pos: number;
  raw: string;
  url: string;
  time: number;
  controller: AbortController;
  timer: ReturnType<typeof setTimeout>;
}

export function titledUrlPaste(config: TitledUrlPaste): Extension {
  const plugin = ViewPlugin.fromClass(
    class {
      pending: Pending | null = null;
      plainRequested = false;

      constructor(readonly view: EditorView) {}

      cancel() {
        if (!this.pending) return;
        clearTimeout(this.pending.timer);
        this.pending.controller.abort();
        this.pending = null;
      }

      update(update: ViewUpdate) {
        if (!this.pending) return;
        const ours = update.transactions.every((tr) => tr.annotation(ownEdit));
        if (
          (!ours && (update.docChanged || update.selectionSet)) ||
          update.transactions.some(
            (tr) => tr.reconfigured || tr.effects.some((e) => e.is(cancelTitleLookup)),
          ) ||
          update.state.readOnly
        ) {
          this.cancel();
        }
      }

      valid(lookup: Pending): boolean {
        const state = this.view.state;
        return (
          this.pending === lookup &&
          !lookup.controller.signal.aborted &&
          !state.readOnly &&
          config.available() &&
          config.identity() === lookup.identity &&
          state.sliceDoc(lookup.pos, lookup.pos + lookup.raw.length) === lookup.raw
        );
      }

      finish(lookup: Pending, status: string | null, title?: string) {
        if (!this.valid(lookup)) return;
        clearTimeout(lookup.timer);
        this.pending = null;
        if (status !== null) {
          this.view.dispatch({effects: setPending.of(false), annotations: ownEdit.of(true)});
          config.report(status);
          return;
        }
        this.view.dispatch({
          effects: setPending.of(false),
          changes: {
            from: lookup.pos,
            to: lookup.pos + lookup.raw.length,
            insert: titledLink(title!, lookup.url),
          },
          annotations: [
            ownEdit.of(true),
            Transaction.userEvent.of(USER_EVENTS.titledPaste),
            Transaction.time.of(lookup.time),
            historyBoundary.of('after'),
          ],
        });
      }

      paste(event: ClipboardEvent): boolean {
        const plain = this.plainRequested;
        this.plainRequested = false;
        const view = this.view;
        const state = view.state;
        const data = event.clipboardData;
        if (plain || view.composing || state.readOnly || !state.facet(EditorView.editable)) {
          return false;
        }
        if (!data || data.getData('text/html') || state.selection.ranges.length !== 1) return false;
        const url = pastedUrl(data.getData('text/plain'));
        const identity = config.identity();
        if (!url || identity === null) return false;
        const {from, to, empty} = state.selection.main;
        if (touchesProtected(state, from, to)) return false;
        const selected = state.sliceDoc(from, to);
        if (selected.includes('\n')) return false;
        if (empty && !config.available()) return false;
        event.preventDefault();
        this.cancel();
        if (!empty) {
          view.dispatch({
            changes: {from, to, insert: titledLink(selected, url)},
            userEvent: USER_EVENTS.paste,
            annotations: historyBoundary.of('full'),
            scrollIntoView: true,
          });
          return true;
        }
        const time = Date.now();
        view.dispatch({
          changes: {from, insert: url},
          selection: {anchor: from + url.length},
          userEvent: USER_EVENTS.paste,
          effects: setPending.of(true),
          annotations: [ownEdit.of(true), historyBoundary.of('before')],
          scrollIntoView: true,
        });
        const controller = new AbortController();
        const lookup: Pending = {
          identity,
          pos: from,
          raw: url,
          url,
          time,
          controller,
          timer: setTimeout(() => {
            const valid = this.valid(lookup);
            controller.abort();
            if (valid) {
              this.pending = null;
              this.view.dispatch({effects: setPending.of(false), annotations: ownEdit.of(true)});
              config.report(TITLED_PASTE_STATUS.timedOut);
            }
          }, TITLE_LOOKUP_TIMEOUT_MS),
        };
        this.pending = lookup;
        config.readTitle(url, controller.signal).then(
          (title) => {
            const clean = cleanTitle(title);
            this.finish(lookup, clean ? null : TITLED_PASTE_STATUS.noTitle, clean);
          },
          () => this.finish(lookup, TITLED_PASTE_STATUS.failed),
        );
        return true;
      }

      destroy() {
        this.cancel();
      }
    },
    {
      eventHandlers: {
        keydown(event) {
          this.plainRequested =
            (event.ctrlKey || event.metaKey) && event.shiftKey && event.key.toLowerCase() === 'v';
          return false;
        },
        paste(event) {
          return this.paste(event);
        },
      },
    },
  );
  return [lookupPending, pendingBoundary, plugin];
}
