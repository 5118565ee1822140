// The Review page: open and completed tasks with their due dates, project notes and tags across
// all notes, from one snapshot of the native side. `today` is the local date and moves on at
// local midnight (and when the window comes back), so due labels change without a reload.

import {errorText} from '../ipc/bridge';
import type {NoteReview, NoteSummary, ReviewTask} from '../ipc/types';
import {displayTitle} from '../editor/links/noteChoices';

export type ReviewTab = 'tasks' | 'projects' | 'tags';
export const REVIEW_TABS: readonly ReviewTab[] = ['tasks', 'projects', 'tags'];
export type TaskStatus = 'open' | 'completed' | 'all';

export const REVIEW_TEXTS = {
  loadFailed: 'Could not load the review: ',
  unchanged: ' Your notes have not been changed. Try Refresh.',
  reading: 'Reading saved notes…',
  updateForDates: 'Update Tavlo to show due dates here. Your task text remains available.',
  invalidDate: 'Invalid due date',
  noTasksMatch: 'No tasks match this filter.',
  noProjectsMatch: 'No projects match this filter.',
  noProjects:
    'No project notes yet. Mark a note as a project from its context or the command palette.',
  noTagsMatch: 'No tags match this filter.',
  noTags: 'No tags yet. Add #tags to your notes to find them here.',
  noTagNotes: 'No readable notes match this tag and filter.',
  allTags: '← All tags',
} as const;

export type DeadlineStatus =
  | 'unsupported'
  | 'none'
  | 'invalid'
  | 'unavailable'
  | 'completed'
  | 'overdue'
  | 'today'
  | 'upcoming';

export interface DeadlineView {
  status: DeadlineStatus;
  label: string | null;
  text: string; // the task text as shown
}

// A real calendar date "YYYY-MM-DD" (leap years by the Gregorian rule).
export function isCalendarDate(date: string): boolean {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(date);
  if (!m) return false;
  const [y, mo, d] = [Number(m[1]), Number(m[2]), Number(m[3])];
  if (mo < 1 || mo > 12 || d < 1) return false;
  const leap = (y % 4 === 0 && y % 100 !== 0) || y % 400 === 0;
  const days = [31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31][mo - 1];
  return d <= days;
}

export function deadlineView(task: ReviewTask, today: string): DeadlineView {
  const deadline = (task as Partial<ReviewTask>).deadline;
  if (!deadline) return {status: 'unsupported', label: null, text: task.text};
  if (deadline.kind === 'none') return {status: 'none', label: null, text: task.text};
  if (deadline.kind !== 'date' || !isCalendarDate(deadline.date))
    return {status: 'invalid', label: REVIEW_TEXTS.invalidDate, text: task.text};
  const date = deadline.date;
  let text = task.text;
  const stripped = text.replace(new RegExp(`\\s*@due\\(${date}\\)$`), '');
  if (stripped !== text && stripped.trim()) text = stripped;
  if (!isCalendarDate(today)) return {status: 'unavailable', label: `Due ${date}`, text};
  if (task.completed) return {status: 'completed', label: `Due ${date}`, text};
  if (date < today) return {status: 'overdue', label: `Overdue · ${date}`, text};
  if (date === today) return {status: 'today', label: 'Due today', text};
  return {status: 'upcoming', label: `Due ${date}`, text};
}

// Every word of the query (lower-cased, a leading "#" dropped) occurs in the joined fields.
export function matches(query: string, fields: readonly (string | null | undefined)[]): boolean {
  const words = query.trim().toLowerCase().split(/\s+/).filter(Boolean);
  if (!words.length) return true;
  const haystack = fields.filter(Boolean).join(' ').toLowerCase();
  return words.every((w) => haystack.includes(w.replace(/^#/, '')));
}

export const noteTitle = (note: NoteSummary) => displayTitle(note) || 'Untitled';

export interface TaskRow {
  note: NoteSummary;
  task: ReviewTask;
  view: DeadlineView;
}

export function taskRows(
  snapshot: NoteReview | null,
  status: TaskStatus,
  query: string,
  today: string,
): TaskRow[] {
  const rows: TaskRow[] = [];
  for (const {note, tasks} of snapshot?.notes ?? []) {
    for (const task of tasks) {
      if (status === 'open' && task.completed) continue;
      if (status === 'completed' && !task.completed) continue;
      if (!matches(query, [task.text, displayTitle(note), note.id, ...(note.tags ?? [])])) continue;
      rows.push({note, task, view: deadlineView(task, today)});
    }
  }
  return rows;
}

export interface ProjectRow {
  note: NoteSummary;
  total: number;
  completed: number;
}

export function projectRows(snapshot: NoteReview | null, query: string): ProjectRow[] {
  return (snapshot?.notes ?? [])
    .filter(({note}) => note.project === true)
    .filter(({note}) =>
      matches(query, [displayTitle(note), note.id, note.preview, ...(note.tags ?? [])]),
    )
    .map(({note, tasks}) => ({
      note,
      total: tasks.length,
      completed: tasks.filter((t) => t.completed).length,
    }));
}

export function tagRows(snapshot: NoteReview | null, query: string) {
  const counts = new Map<string, number>();
  for (const {note} of snapshot?.notes ?? [])
    for (const tag of new Set(note.tags ?? [])) counts.set(tag, (counts.get(tag) ?? 0) + 1);
  return [...counts]
    .filter(([tag]) => matches(query.replace(/^\s*#/, ''), [tag]))
    .sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))
    .map(([tag, count]) => ({tag, count}));
}

export function tagNotes(snapshot: NoteReview | null, tag: string, query: string) {
  return (snapshot?.notes ?? [])
    .map(({note}) => note)
    .filter((note) => (note.tags ?? []).includes(tag))
    .filter((note) =>
      matches(query, [displayTitle(note), note.id, note.preview, ...(note.tags ?? [])]),
    );
}

export const countText = (count: number, noun: string) =>
  `${count} ${noun}${count === 1 ? '' : 's'}`;

// The local date "YYYY-MM-DD" of a time.
export function localDay(at: Date): string {
  const p = (n: number) => String(n).padStart(2, '0');
  return `${at.getFullYear()}-${p(at.getMonth() + 1)}-${p(at.getDate())}`;
}

export interface ReviewClient {
  listNoteReview(): Promise<NoteReview>;
}

export class ReviewPage {
  tab = $state<ReviewTab>('tasks');
  query = $state('');
  taskStatus = $state<TaskStatus>('open');
  tag = $state<string | null>(null);
  selected = $state(0);
  today = $state(localDay(new Date()));
  busy = $state(false);
  error = $state<string | null>(null);
  snapshot = $state.raw<NoteReview | null>(null);
  private loadSeq = 0;
  private midnight: ReturnType<typeof setTimeout> | null = null;
  private disposed = false;

  constructor(private readonly client: ReviewClient) {}

  readonly tasks = $derived(taskRows(this.snapshot, this.taskStatus, this.query, this.today));
  readonly projects = $derived(projectRows(this.snapshot, this.query));
  readonly tags = $derived(tagRows(this.snapshot, this.query));
  readonly tagged = $derived(this.tag ? tagNotes(this.snapshot, this.tag, this.query) : []);
  // A task lacks the due-date field: the native side is older than this page.
  readonly datesUnsupported = $derived(
    (this.snapshot?.notes ?? []).some(({tasks}) =>
      tasks.some((t) => !(t as Partial<ReviewTask>).deadline),
    ),
  );

  open(): Promise<void> {
    this.refreshToday();
    return this.load();
  }

  async load(): Promise<void> {
    const seq = ++this.loadSeq;
    this.busy = true;
    this.error = null;
    try {
      const snapshot = await this.client.listNoteReview();
      if (seq !== this.loadSeq || this.disposed) return;
      this.snapshot = snapshot;
    } catch (e) {
      if (seq !== this.loadSeq || this.disposed) return;
      this.error = REVIEW_TEXTS.loadFailed + errorText(e) + REVIEW_TEXTS.unchanged;
    }
    this.busy = false;
  }

  // Takes today's local date and re-arms the timer for the next local midnight. Also called when
  // the window gains the focus or becomes visible.
  refreshToday(now: Date = new Date()) {
    if (this.disposed) return;
    this.today = localDay(now);
    if (this.midnight) clearTimeout(this.midnight);
    const next = new Date(now.getFullYear(), now.getMonth(), now.getDate() + 1);
    this.midnight = setTimeout(() => this.refreshToday(), next.getTime() - now.getTime());
  }

  setTab(tab: ReviewTab) {
    this.tab = tab;
    this.query = '';
    this.tag = null;
    this.selected = 0;
  }

  // ArrowLeft / ArrowRight cycle the tabs.
  cycleTab(step: 1 | -1) {
    const i = REVIEW_TABS.indexOf(this.tab);
    this.setTab(REVIEW_TABS[(i + step + REVIEW_TABS.length) % REVIEW_TABS.length]);
  }

  dispose() {
    this.disposed = true;
    this.loadSeq++;
    if (this.midnight) clearTimeout(this.midnight);
  }
}
