// The note-level navigation of the workspace, each through its page changes (so the open note is
// saved first): a followed link with its way back, a review task at its line, the quick note and
// the return from it, a part of the note extracted into a note of its own, and the trash.

import {errorText} from '../ipc/bridge';
import type {CommandClient} from '../ipc/client';
import type {EditingNote, NoteDocument, ReviewNote, ReviewTask} from '../ipc/types';
import type {EditingSession} from '../editor/session/editingSession.svelte';
import {type NoteMemory, noteKey} from '../editor/session/noteMemory';
import {extractedLink, extractedTitle} from '../editor/session/noteForms';
import type {ExtractRequest} from '../editor/sections/sectionMenu.svelte';
import {formatPagePath, notePagePath} from './pagePath';
import type {OpenOutcome} from './router';
import {WORKSPACE_TEXTS} from './texts';

// The page message when the note changed while its extracted part was being saved.
export const extractedCopyText = (title: string) =>
  `Your writing changed while saving. A copy named “${title}” was saved; your original note is untouched.`;

// Where a review task sits in its note: the end of its line, when that line still reads as the
// review saw it and exactly one task of the answer matches it.
export function taskPosition(note: ReviewNote, task: ReviewTask): number {
  const same = note.tasks.filter((t) => t.sourceLine === task.sourceLine);
  const match = same.length === 1 ? same[0] : same.find((t) => t.line === task.line);
  const several = same.length > 1 && same.filter((t) => t.line === task.line).length !== 1;
  if (!match || several) throw new Error(WORKSPACE_TEXTS.taskChanged);
  const lines = note.content.split('\n');
  const index = match.line - 1;
  if (index < 0 || index >= lines.length || lines[index].replace(/\r+$/, '') !== task.sourceLine)
    throw new Error(WORKSPACE_TEXTS.taskChanged);
  let at = 0;
  for (let i = 0; i < index; i++) at += lines[i].length + 1;
  return at + lines[index].replace(/\r+$/, '').length;
}

// What the note navigation needs of the workspace.
export interface NoteNavigationHost {
  client(): CommandClient | null;
  session(): EditingSession;
  memory(): NoteMemory | null;
  // The page changes: a path (with a note load of its own) and a new note.
  openPage(path: string, load?: () => Promise<EditingNote>): Promise<OpenOutcome>;
  newNote(): Promise<OpenOutcome>;
  // Opens a path from the frame: a failure goes to the status line.
  openPath(path: string): Promise<OpenOutcome>;
  refresh(): Promise<void>;
  setStatus(text: string): void;
  // A page operation (the closing flow) keeps the workspace to itself.
  busy(): boolean;
}

export class NoteNavigation {
  // The note a quick note returns to, with its cursor; null when no quick note is open.
  quickReturn = $state<{path: string; id: string; cursor: number | null} | null>(null);
  // A trash runs.
  trashing = $state(false);
  // A link followed in the note: the note left behind and its cursor are the way back.
  linkReturn: {path: string; cursor: number | null} | null = null;

  constructor(private readonly host: NoteNavigationHost) {}

  async openLinkedNote(id: string): Promise<OpenOutcome> {
    const host = this.host;
    const doc = host.session().currentDocument();
    const back = doc ? {path: notePagePath(doc), cursor: await this.cursorOf(doc.id)} : null;
    try {
      const outcome = await host.openPage(formatPagePath({kind: 'note', id}));
      if (outcome === 'opened') {
        this.linkReturn = back;
        void host.refresh();
      }
      return outcome;
    } catch (e) {
      host.setStatus(WORKSPACE_TEXTS.linkFailed + errorText(e));
      return 'refused';
    }
  }

  // A task of the review: its note opens with the cursor at the end of the task's line.
  async openReviewTask(note: {id: string}, task: ReviewTask): Promise<OpenOutcome> {
    const host = this.host;
    const client = host.client();
    if (!client) return 'refused';
    try {
      const outcome = await host.openPage(formatPagePath({kind: 'note', id: note.id}), async () => {
        const {tasks: _tasks, ...opened} = await client.openReviewNote(note.id);
        const at = taskPosition({...opened, tasks: _tasks}, task);
        host.memory()?.cursor.remember(noteKey(opened.id), at);
        return opened;
      });
      if (outcome === 'opened') void host.refresh();
      return outcome;
    } catch (e) {
      host.setStatus(WORKSPACE_TEXTS.taskFailed + errorText(e));
      return 'refused';
    }
  }

  // A new note, remembering the open one to come back to.
  async quickNote(): Promise<OpenOutcome> {
    const host = this.host;
    const session = host.session();
    const doc = session.currentDocument();
    const back = doc
      ? {path: notePagePath(doc), id: doc.id, cursor: await this.cursorOf(doc.id)}
      : null;
    const outcome = await host.newNote();
    if (outcome === 'opened') {
      this.quickReturn = back;
      host.setStatus(WORKSPACE_TEXTS.newQuickNote);
    } else if (outcome === 'blocked')
      host.setStatus(
        WORKSPACE_TEXTS.saveFailed + (session.error ?? WORKSPACE_TEXTS.currentRemains),
      );
    return outcome;
  }

  // Back to the note the quick note was opened from, at its cursor; `withLink` also links the
  // quick note there (not a blank one).
  async returnFromQuickNote(withLink: boolean): Promise<OpenOutcome> {
    const host = this.host;
    const session = host.session();
    const back = this.quickReturn;
    if (!back) return 'refused';
    const quick = session.currentDocument();
    const link = withLink && quick && !session.discardable ? `[[${quick.id}]]` : null;
    if (back.cursor !== null) host.memory()?.cursor.remember(noteKey(back.id), back.cursor);
    const outcome = await host.openPath(back.path);
    if (outcome === 'blocked')
      host.setStatus(
        WORKSPACE_TEXTS.saveFailed + (session.error ?? WORKSPACE_TEXTS.quickNoteRemains),
      );
    if (outcome !== 'opened') return outcome;
    this.quickReturn = null;
    const doc = session.currentDocument();
    if (link && doc && doc.id === back.id) {
      const at = Math.min(back.cursor ?? doc.content.length, doc.content.length);
      session.update({content: doc.content.slice(0, at) + link + doc.content.slice(at)});
      host.memory()?.cursor.remember(noteKey(doc.id), at + link.length);
    }
    return outcome;
  }

  // A part of the open note becomes a note of its own, linked in its place. `replace` puts the
  // link into the editor. False when the note changed while the new one was saved (the copy
  // stays) or the new note could not be opened; errors are thrown after being reported.
  async extractSection(
    request: ExtractRequest,
    replace: (insert: string) => void,
  ): Promise<boolean> {
    try {
      return await this.extract(request, replace);
    } catch (e) {
      this.host.setStatus(WORKSPACE_TEXTS.extractFailed + errorText(e));
      throw e;
    }
  }

  private async extract(request: ExtractRequest, replace: (insert: string) => void) {
    const host = this.host;
    const client = host.client();
    const session = host.session();
    const doc = session.currentDocument();
    if (!client || !doc) return false;
    if (doc.content !== request.source) throw new Error(WORKSPACE_TEXTS.extractChanged);
    const text = request.source.slice(request.contentFrom, request.to);
    if (text.trim() === '') throw new Error(WORKSPACE_TEXTS.nothingToExtract);
    const title = extractedTitle(text);
    const created: NoteDocument = {
      id: globalThis.crypto.randomUUID(),
      kind: 'note',
      title,
      date: null,
      content: text,
      updatedAt: new Date().toISOString(),
    };
    await client.saveNote(created);
    const now = session.currentDocument();
    if (!now || now.id !== doc.id || now.content !== request.source) {
      host.setStatus(extractedCopyText(title));
      return false;
    }
    replace(extractedLink(created.id, title, request.to >= request.source.length));
    // Leaving the note saves it shortened.
    const outcome = await host.openPage(formatPagePath({kind: 'note', id: created.id}));
    if (outcome !== 'opened') return false;
    void host.refresh();
    host.setStatus(WORKSPACE_TEXTS.extracted);
    return true;
  }

  // Moves the open note to the Trash (a blank draft is just dropped) and opens the dashboard.
  // The note is closed first, so that leaving it does not save it back.
  async trashCurrentNote(): Promise<void> {
    const host = this.host;
    const session = host.session();
    const doc = session.document;
    const client = host.client();
    if (!doc || !client || host.busy()) return;
    if (!session.discardable) {
      this.trashing = true;
      try {
        await client.trashNote(doc.id);
      } catch (e) {
        host.setStatus(WORKSPACE_TEXTS.trashFailed + errorText(e));
        return;
      } finally {
        this.trashing = false;
      }
    }
    const status = session.discardable ? WORKSPACE_TEXTS.draftDiscarded : WORKSPACE_TEXTS.trashed;
    if (session.document?.id === doc.id) session.clearDocument();
    await host.openPath('/');
    host.setStatus(status);
  }

  private async cursorOf(id: string): Promise<number | null> {
    return (await this.host.memory()?.cursor.load(noteKey(id))) ?? null;
  }
}
