// The workspace as the palette's operations see it: what is open and the workspace's own
// actions, read and called through the Workspace object.

import type {Workspace} from '../workspace/workspace.svelte';
import {type OperationsHost, sourceIdentity} from './operations';

export function workspaceOperations(ws: Workspace): OperationsHost {
  return {
    note: () => ws.doc,
    source: () =>
      ws.page.kind === 'source' ? sourceIdentity(ws.page.repositoryId, ws.page.path) : null,
    busy: () => ws.busy || ws.trashing,
    quickReturn: () => !!ws.quickReturn && !!ws.doc && ws.doc.id !== ws.quickReturn.id,
    dailyOpen: () => ws.page.kind === 'daily' && ws.doc?.kind === 'daily',
    recentVisits: () => ws.destinations.length,
    pinnedNotes: () => ws.notes.filter((n) => n.pinned).length,
    quoteBusy: () => ws.quotes?.saving ?? false,
    saveExhausted: () => ws.session.state === 'exhausted',

    toggleCurrentWork: () => ws.toggleCurrentWork(),
    openToday: () => ws.openToday(),
    newNote: () => ws.newNote(),
    quickNote: () => ws.quickNote(),
    returnFromQuickNote: (withLink) => ws.returnFromQuickNote(withLink),
    stepDay: (days) => ws.stepDay(days),
    back: () => ws.goBack(),
    revealBackTrail: () => ws.trail.reveal(),
    // The workspace has no pinned tray to focus yet.
    revealPinnedNotes: () => false,
    openPath: (path) => ws.openPath(path),
    toggleSidebars: () => ws.toggleSidebars(),
    toggleContext: () => ws.toggleContext(),
    setPinned: (on) => ws.session.update({pinned: on}),
    setProject: (on) => ws.session.update({project: on}),
    showProjectContents: () => ws.showProjectContents(),
    saveQuote: (id, selection) => ws.quotes?.save(id, selection),
    retrySave: () => ws.session.retry(),
    trashNote: () => ws.trashCurrentNote(),
  };
}
