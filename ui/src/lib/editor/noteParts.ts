// The parts the note page puts into its editor: links and tags, the live preview, the code theme
// and the link picker's editor side (the page adds it to its interactions). Imports the editor's
// packages, so the page loads this file dynamically, together with the editor chunk.
import {EditorSelection, Transaction} from '@codemirror/state';
import {ensureSyntaxTree} from '@codemirror/language';
import {noteHighlighting} from './core/highlighting';
import {EditorView, type ViewUpdate} from '@codemirror/view';
import {codeHighlightStyle} from '../settings/codeHighlight';
import type {ColorScheme} from '../settings/themes';
import {linksAndTags, type LinksOptions} from './links/linksAndTags';
import {frontmatterHidden, livePreview, setFrontmatterHidden} from './preview/livePreview';
import type {EditorParts} from './types';
import {changedStretch} from './session/noteForms';
import {
  sectionActionsGutter,
  sectionPreviewField,
  sectionToolsTheme,
} from './sections/sectionTools';
import {
  sectionEntries,
  sectionsComplete,
  moveSection,
  changeLevel,
  sectionChange,
} from './sections/sectionStructure';
import * as tools from './sections/sectionTools';
import {contentAnnotations} from './sections/contentAnnotations';
import {lineDrag} from './sections/lineDrag';
import {shortcutGutter} from './sections/shortcutGutter';
import type {SectionTools} from './sections/sectionMenu.svelte';

// How long a slice of parsing for the outline may take.
const OUTLINE_PARSE_MS = 15;

// The headings of the note for the context panel's outline, as far as the note is parsed;
// `complete` is false while the rest of the note is still unparsed (parseOutlineSlice goes on).
// `budget`: how long this reading may parse further.
export function outlineOf(view: EditorView, budget = 1) {
  const state = view.state;
  const entries = sectionEntries(state, budget);
  const headings = entries
    .filter((e) => e.kind === 'heading')
    .map((e) => ({from: e.from, level: e.level, title: e.title}));
  return {headings, complete: sectionsComplete(state)};
}

// Parses the note further for its outline for a short slice; true once it is parsed to its end.
export function parseOutlineSlice(view: EditorView): boolean {
  const state = view.state;
  return ensureSyntaxTree(state, state.doc.length, OUTLINE_PARSE_MS) !== null;
}

// The selection as a quote takes it (when more than white space) and its first line (from 1).
export function quoteSelection(view: EditorView): {text: string; line: number} | null {
  const range = view.state.selection.main;
  const text = view.state.sliceDoc(range.from, range.to);
  return text.trim() ? {text, line: view.state.doc.lineAt(range.from).number} : null;
}

// What the page's section menu runs on the editor.
export const sectionTools: SectionTools = {
  ...tools,
  sectionEntries,
  moveSection,
  changeLevel,
  sectionChange,
};

export type {LinksOptions};
export {linkPicker} from './links/linkPicker';
export {caretFromMargin} from './core/marginClick';

export interface PreviewOptions {
  // The user showed or hid the front matter (the page remembers it per note).
  onFrontmatterToggle(hidden: boolean): void;
  // A section line's "Section actions" button was pressed (the line's start).
  onSectionActions?(pos: number): void;
  // A heading label was clicked: copy a link to the heading with this title.
  onCopyHeading?(title: string): Promise<void>;
}

// Built once per page: the links and the preview keep their identity so that reconfiguring with
// other settings does not restart them; only the code theme follows the settings.
export function notePartsBuilder(links: LinksOptions, preview: PreviewOptions) {
  const linkParts = linksAndTags(links);
  const previewParts = livePreview({onFrontmatterToggle: (h) => preview.onFrontmatterToggle(h)});
  const sections = [sectionPreviewField, sectionToolsTheme];
  const sectionGutter = sectionActionsGutter((pos) => preview.onSectionActions?.(pos));
  const annotationGutter = contentAnnotations(
    (title) => preview.onCopyHeading?.(title) ?? Promise.reject(new Error('Clipboard unavailable')),
  );
  const lineDragPart = lineDrag();
  const shortcuts = shortcutGutter();
  return (codeTheme: string, colorScheme: ColorScheme): EditorParts => ({
    lineDrag: lineDragPart,
    shortcutGutter: shortcuts,
    sections,
    sectionGutter,
    annotationGutter,
    externalLinks: linkParts,
    livePreview: previewParts,
    codeTheme: noteHighlighting(codeHighlightStyle(codeTheme, colorScheme)),
  });
}

// The remembered front matter visibility of the open note.
export function applyFrontmatterHidden(view: EditorView, hidden: boolean) {
  // Mostly the value the note opened with: an update of the whole editor just after the open
  // would change nothing.
  if (frontmatterHidden(view.state) === hidden) return;
  view.dispatch({effects: setFrontmatterHidden.of(hidden)});
}

// The editable area carries the name the plain text field had.
export const noteTextLabel = EditorView.contentAttributes.of({'aria-label': 'Note text'});

// Text the session replaced (an outside change, or the saved form of the note): one new undo
// step when asked, otherwise outside the undo history. Only the stretch that differs is replaced,
// so the cursor stays at its place in the text around it, also while the user types on.
export function replaceDocument(view: EditorView, text: string, undoStep: boolean) {
  const {from, beforeTo, afterTo} = changedStretch(view.state.doc.toString(), text);
  view.dispatch({
    changes: {from, to: beforeTo, insert: text.slice(from, afterTo)},
    annotations: Transaction.addToHistory.of(undoStep),
  });
}

// Places the cursor (a remembered position, clamped to the text).
export function placeCursor(view: EditorView, position: number) {
  const at = Math.min(position, view.state.doc.length);
  view.dispatch({selection: EditorSelection.cursor(at)});
}

// Whether an update came from the user (typing, pasting, moving the cursor).
export function byUser(update: ViewUpdate): boolean {
  return update.transactions.some((tr) => tr.annotation(Transaction.userEvent) !== undefined);
}

// A source page opened at a line (from 1, clamped to the text): the line is selected and centred.
export function selectLine(view: EditorView, line: number) {
  const doc = view.state.doc;
  const at = doc.line(Math.min(Math.max(1, Math.trunc(line)), doc.lines));
  view.dispatch({
    selection: EditorSelection.range(at.from, at.to),
    effects: EditorView.scrollIntoView(at.from, {y: 'center'}),
  });
}
