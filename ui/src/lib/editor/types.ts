// The editor's options and handle. Type-only: importing this file loads no editor code.
import type {EditorState, Extension} from '@codemirror/state';
import type {EditorView, ViewUpdate} from '@codemirror/view';
import type {BlockType} from './core/blocks';

export type {BlockType};

export interface NoteListItem {
  id: string;
  kind: string;
  title: string;
  date: string | null;
  tags: string[];
  linkTargets: string[];
}

export interface TitledUrlPaste {
  identity(): string | null;
  available(): boolean;
  readTitle(url: string, signal: AbortSignal): Promise<string>;
  report(status: string): void;
}

// Extensions other parts of the editor supply; each goes to its fixed place in the order.
export interface EditorParts {
  sections?: Extension; // section structure and preview highlight
  sectionGutter?: Extension; // section-actions gutter (when sectionActions is given)
  hoverRange?: Extension; // hover and drag line range used by the reveal rule
  linkActions?: Extension;
  codeTheme?: Extension; // code-theme highlight style
  gutterMarkers?: Extension; // heading and code markers in the gutter
  livePreview?: Extension; // the preview decorations, in their own order; left out in review
  externalLinks?: Extension;
  hashtags?: Extension; // hashtags and tag completion
  dividerGutter?: Extension; // divider extraction (when sectionActions is not given)
  shortcutGutter?: Extension;
  lineDrag?: Extension;
  wikiLinks?: Extension;
  headingDecorations?: Extension;
  annotationGutter?: Extension;
}

export interface EditorOptions {
  readOnly: boolean;
  readingMode: boolean;
  pairingReview: boolean;
  colorScheme: 'light' | 'dark';
  codeTheme: string;
  vimMode: boolean;
  ninjaCursor: boolean;
  lineNumbers: boolean;
  foldGutter: boolean;
  lookaheadOffset: number; // percent, 20 to 80
  textSize: number; // pixels, 14 to 22
  tags?: () => string[];
  searchTag?: (tag: string) => void;
  notes?: () => NoteListItem[];
  openLink?: (id: string) => void;
  openExternalLink?: (url: string) => void;
  titledUrlPaste?: TitledUrlPaste;
  copyHeading?: (title: string) => void;
  extractBelowDivider?: (pos: number) => void;
  sectionActions?: (pos: number) => void;
  parts?: EditorParts;
  interactions?: Extension[];
}

export interface EditorCallbacks {
  // Every view update (document, selection, focus); the note session saves from here.
  onUpdate?(update: ViewUpdate): void;
}

export interface NoteEditorHandle {
  readonly view: EditorView;
  readonly documentId: string | null;
  // A new identity starts a fresh state (its own undo history), or the one `restore` builds
  // from the editor's extensions (a saved undo history; null: fresh); the same identity
  // replaces the text in place and keeps the history.
  setDocument(
    id: string,
    text: string,
    cursor?: number,
    restore?: (extensions: Extension) => EditorState | null,
  ): void;
  reconfigure(options: EditorOptions): void;
  setReadingMode(on: boolean): void;
  getText(): string;
  focus(): void;
  // Ends a pending page-title lookup of a pasted URL (leaving the page, closing).
  cancelPendingLookup(): void;
  // Places the cursor line at the lookahead offset (a note opening at a remembered cursor).
  alignCursor(): void;
  applyBlockType(type: BlockType): boolean;
  blockTypeAtCursor(): BlockType;
  destroy(): void;
}
