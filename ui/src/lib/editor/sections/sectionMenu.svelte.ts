// The "Section actions" menu of one section line: fold, move, promote, demote, extract and copy
// a heading link. Bound to the text it was opened on: any change is refused once the note's
// text differs from it. The editor's code comes in as `tools` (loaded with the editor chunk), so
// this file itself loads none.
import type {EditorView} from '@codemirror/view';
import {errorText} from '../../ipc/bridge';
import type {SectionAction, SectionEntry} from './sectionStructure';
import type {ExtractRange} from './sectionTools';

type StructureModule = typeof import('./sectionStructure');
type ToolsModule = typeof import('./sectionTools');
export type SectionTools = Pick<
  StructureModule,
  'sectionEntries' | 'moveSection' | 'changeLevel' | 'sectionChange'
> &
  Pick<
    ToolsModule,
    | 'entryStartingAt'
    | 'jumpToEntry'
    | 'toggleSectionFold'
    | 'extractRange'
    | 'showSectionPreview'
    | 'replaceWithLink'
    | 'headingLink'
    | 'SECTION_TOOL_TEXTS'
  >;

export const SECTION_MENU_TEXTS = {
  fold: 'Fold / unfold',
  up: 'Move up',
  down: 'Move down',
  promote: 'Promote',
  demote: 'Demote',
  extract: 'Extract this section',
  extractBelow: 'Extract everything below',
  copyLink: 'Copy heading link',
  confirmTitle: 'Extract section?',
  confirmText: 'The highlighted text will become a new note, with a link left here.',
  confirm: 'Extract into new note',
  confirming: 'Saving…',
  cancel: 'Cancel',
  notFinished:
    'Could not finish extraction. Both notes are preserved; check the save status before trying again.',
  linkCopied: 'Heading link copied',
  linkFailed: 'Could not copy heading link: ',
} as const;

// An extraction as the note-level flow takes it: the text it was prepared on and its range.
export interface ExtractRequest extends ExtractRange {
  source: string;
}

export interface SectionMenuHost {
  view(): EditorView | null;
  editable(): boolean;
  // The link target of the open document: the note id (or a source's path).
  linkTarget(): string;
  // The note-level extraction; `replace` puts the link in place of the range in the editor.
  extract(request: ExtractRequest, replace: (insert: string) => void): Promise<boolean>;
  copy(text: string): Promise<void>;
  status(text: string): void;
}

export class SectionMenu {
  open = $state(false);
  entry = $state.raw<SectionEntry | null>(null);
  message = $state('');
  // The range about to be extracted, while the confirmation shows.
  extracting = $state.raw<ExtractRange | null>(null);
  busy = $state(false);
  private text = '';
  private hadFocus = false;
  private tools: SectionTools | null = null;

  constructor(private readonly host: SectionMenuHost) {}

  // Opens the tools of the section starting at line position `pos`.
  show(tools: SectionTools, pos: number) {
    const view = this.host.view();
    if (!view) return;
    const entry = tools.entryStartingAt(view.state, pos);
    if (!entry) return;
    this.close();
    this.tools = tools;
    this.entry = entry;
    this.text = view.state.doc.toString();
    this.hadFocus = view.hasFocus;
    this.message = '';
    this.open = true;
  }

  get editable() {
    return this.host.editable();
  }

  // Whether a move or level change is possible on the text the menu was opened on.
  possible(action: SectionAction): boolean {
    const tools = this.tools;
    const entry = this.entry;
    const view = this.host.view();
    if (!tools || !entry || !view || !this.editable) return false;
    if (view.state.doc.toString() !== this.text) return false;
    const entries = tools.sectionEntries(view.state);
    if (action === 'up' || action === 'down')
      return tools.moveSection(this.text, entries, entry, action) !== null;
    return tools.changeLevel(this.text, entries, entry, action === 'promote' ? -1 : 1) !== null;
  }

  // The view, when the note still reads as the menu saw it; else the refusal is shown.
  private unchanged(): EditorView | null {
    const view = this.host.view();
    if (!view || !this.tools || view.state.doc.toString() !== this.text) {
      this.message = this.tools?.SECTION_TOOL_TEXTS.changed ?? '';
      return null;
    }
    return view;
  }

  change(action: SectionAction) {
    const view = this.unchanged();
    if (!view || !this.entry || !this.editable) return;
    if (this.tools!.sectionChange(view, this.entry, action)) this.close();
  }

  fold() {
    const view = this.unchanged();
    if (!view || !this.entry) return;
    this.tools!.toggleSectionFold(view, this.entry);
    this.close();
  }

  // Highlights what an extraction would take and asks to confirm it.
  prepareExtract(below = false) {
    const view = this.unchanged();
    if (!view || !this.entry) return;
    try {
      const range = this.tools!.extractRange(this.text, this.entry, below);
      this.extracting = range;
      this.message = '';
      this.tools!.showSectionPreview(view, {from: range.from, to: range.to});
    } catch (e) {
      this.message = errorText(e);
    }
  }

  async confirmExtract(): Promise<void> {
    const range = this.extracting;
    const tools = this.tools;
    if (!range || !tools || this.busy) return;
    if (!this.unchanged()) return;
    this.busy = true;
    try {
      const done = await this.host.extract({...range, source: this.text}, (insert) => {
        const view = this.host.view();
        if (!view || view.state.doc.toString() !== this.text)
          throw new Error(tools.SECTION_TOOL_TEXTS.editorGone);
        tools.replaceWithLink(view, range, insert);
      });
      if (done) this.close();
      else this.message = SECTION_MENU_TEXTS.notFinished;
    } catch (e) {
      this.message = errorText(e);
      this.dropPreview();
    } finally {
      this.busy = false;
    }
  }

  cancelExtract() {
    this.dropPreview();
  }

  async copyLink(): Promise<void> {
    const entry = this.entry;
    if (!entry || !this.tools) return;
    try {
      await this.host.copy(this.tools.headingLink(this.host.linkTarget(), entry.title));
      this.host.status(SECTION_MENU_TEXTS.linkCopied);
      this.close();
    } catch (e) {
      const text = SECTION_MENU_TEXTS.linkFailed + errorText(e);
      this.message = text;
      this.host.status(text);
    }
  }

  private dropPreview() {
    if (this.extracting) {
      this.extracting = null;
      const view = this.host.view();
      if (view && this.tools) this.tools.showSectionPreview(view, null);
    }
  }

  // Closes the menu (also when the note or the editor changes); the focus goes back to the text
  // when it was there.
  close() {
    if (!this.open) return;
    this.dropPreview();
    this.open = false;
    this.entry = null;
    this.message = '';
    if (this.hadFocus) this.host.view()?.focus();
  }
}
