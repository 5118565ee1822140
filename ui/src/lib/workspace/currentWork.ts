// The Current work view: four columns of recent work and their keyboard navigation.

import type {NoteSummary, RecentRepositoryDocument, SearchDocument} from '../ipc/types';

export type GroupKey = 'recent' | 'searches' | 'days' | 'repos';

export interface WorkItem {
  key: string; // identity within its group
  title: string;
  detail: string;
  open:
    | {kind: 'note'; id: string}
    | {kind: 'daily'; date: string}
    | {kind: 'search'; document: SearchDocument}
    | {kind: 'source'; repositoryId: string; path: string};
}

export interface WorkGroup {
  key: GroupKey;
  shortcut: string;
  label: string;
  limit: number;
  items: WorkItem[];
}

export const HINT_LINE = 'Arrow keys to move · Enter to open · R S D P to focus a column';
export const EMPTY_COLUMN = 'Nothing here yet.';

const withPreview = (head: string, preview?: string) => (preview ? `${head} — ${preview}` : head);

export function buildGroups(
  notes: NoteSummary[],
  searches: SearchDocument[],
  repos: RecentRepositoryDocument[],
): WorkGroup[] {
  const noteItem = (n: NoteSummary): WorkItem => ({
    key: n.id,
    title: n.title || (n.kind === 'daily' && n.date ? n.date : 'Untitled'),
    detail: n.preview,
    open: n.kind === 'daily' && n.date ? {kind: 'daily', date: n.date} : {kind: 'note', id: n.id},
  });
  const days = notes
    .filter((n) => n.kind === 'daily' && n.date)
    .sort((a, b) => (a.date! < b.date! ? 1 : a.date! > b.date! ? -1 : 0));
  return [
    {
      key: 'recent',
      shortcut: 'R',
      label: 'Recent notes',
      limit: 5,
      items: notes.slice(0, 5).map(noteItem),
    },
    {
      key: 'searches',
      shortcut: 'S',
      label: 'Recent searches',
      limit: 5,
      items: searches.slice(0, 5).map((d, i) => ({
        key: `${d.hit.sourceType}:${d.hit.noteId ?? d.hit.webPageId ?? `${d.hit.repositoryId}/${d.hit.path}`}:${i}`,
        title: d.hit.title || d.query,
        detail: withPreview(`Search: ${d.query}`, d.hit.preview),
        open: {kind: 'search', document: d},
      })),
    },
    {
      key: 'days',
      shortcut: 'D',
      label: 'Last days',
      limit: 5,
      items: days.slice(0, 5).map(noteItem),
    },
    {
      key: 'repos',
      shortcut: 'P',
      label: 'Repository documents',
      limit: repos.length,
      items: repos.map((d) => ({
        key: `${d.repositoryId}/${d.path}`,
        title: d.title || d.path.split('/').pop() || d.path,
        detail: withPreview(`${d.repositoryName ?? d.repositoryId} · ${d.path}`, d.preview),
        open: {kind: 'source', repositoryId: d.repositoryId, path: d.path},
      })),
    },
  ];
}

export interface WorkFocus {
  zoom: GroupKey | null;
  column: number;
  row: number;
  live: string;
}

export const initialFocus = (): WorkFocus => ({
  zoom: null,
  column: 0,
  row: 0,
  live: 'Four columns',
});

// One key in the columns. Answers the new focus and, for Enter, the item to open; `close` asks
// the overlay to close (Escape without zoom).
export function workKey(
  groups: WorkGroup[],
  focus: WorkFocus,
  key: string,
): {focus: WorkFocus; open?: WorkItem; close?: boolean} {
  const live = (f: WorkFocus): WorkFocus => ({
    ...f,
    live: f.zoom ? `${groups.find((g) => g.key === f.zoom)!.label} expanded` : 'Four columns',
  });
  const upper = key.length === 1 ? key.toUpperCase() : key;
  const byShortcut = groups.findIndex((g) => g.shortcut === upper);
  if (byShortcut >= 0) {
    const g = groups[byShortcut];
    if (g.items.length === 0) return {focus: {...focus, live: `${g.label} is empty`}};
    if (focus.zoom === g.key) return {focus: live({...focus, zoom: null})};
    return {
      focus: live({
        ...focus,
        zoom: g.key,
        column: byShortcut,
        row: Math.min(focus.row, g.items.length - 1),
      }),
    };
  }
  const cur = groups[focus.column];
  switch (key) {
    case 'ArrowLeft':
    case 'ArrowRight': {
      const step = key === 'ArrowRight' ? 1 : -1;
      for (let i = 1; i <= groups.length; i++) {
        const c = (focus.column + step * i + groups.length * 2) % groups.length;
        if (groups[c].items.length > 0) {
          const zoom = focus.zoom ? groups[c].key : null;
          return {
            focus: live({
              ...focus,
              zoom,
              column: c,
              row: Math.min(focus.row, groups[c].items.length - 1),
            }),
          };
        }
      }
      return {focus};
    }
    case 'ArrowUp':
    case 'ArrowDown': {
      const n = cur?.items.length ?? 0;
      if (n === 0) return {focus};
      const row = (focus.row + (key === 'ArrowDown' ? 1 : -1) + n) % n;
      return {focus: {...focus, row}};
    }
    case 'Enter':
      return {focus, open: cur?.items[focus.row]};
    case 'Escape':
      return focus.zoom ? {focus: live({...focus, zoom: null})} : {focus, close: true};
  }
  return {focus};
}

// After a refresh: back to the remembered item, else the first row of the first non-empty column.
export function restoreFocus(
  groups: WorkGroup[],
  focus: WorkFocus,
  remembered: {group: GroupKey; key: string} | null,
): WorkFocus {
  if (remembered) {
    const c = groups.findIndex((g) => g.key === remembered.group);
    const r = c >= 0 ? groups[c].items.findIndex((i) => i.key === remembered.key) : -1;
    if (r >= 0) return {...focus, column: c, row: r, zoom: focus.zoom ? groups[c].key : null};
  }
  const c = Math.max(
    0,
    groups.findIndex((g) => g.items.length > 0),
  );
  return {...focus, column: c, row: 0, zoom: focus.zoom ? groups[c].key : null};
}
