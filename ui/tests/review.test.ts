import {afterEach, beforeEach, describe, expect, it, vi} from 'vitest';
import type {NoteReview, NoteSummary, ReviewTask} from '../src/lib/ipc/types';
import {
  REVIEW_TEXTS,
  ReviewPage,
  deadlineView,
  tagRows,
  taskRows,
} from '../src/lib/versions/review.svelte';

const task = (text: string, deadline?: ReviewTask['deadline'], completed = false): ReviewTask =>
  ({
    line: 1,
    text,
    completed,
    sourceLine: `- [ ] ${text}`,
    ...(deadline ? {deadline} : {}),
  }) as ReviewTask;

const summary = (id: string, tags: string[] = [], project = false): NoteSummary => ({
  id,
  kind: 'note',
  title: id.toUpperCase(),
  preview: '',
  date: null,
  updatedAt: '2024-05-01T10:00:00+00:00',
  tags,
  project,
});

describe('review: due dates', () => {
  const due = (date: string) => ({kind: 'date' as const, date});
  it.each([
    {
      deadline: due('2024-02-30'),
      today: '2024-02-01',
      status: 'invalid',
      label: 'Invalid due date',
    },
    {
      deadline: due('2023-02-29'),
      today: '2023-02-01',
      status: 'invalid',
      label: 'Invalid due date',
    },
    {deadline: due('2024-02-29'), today: '2024-02-01', status: 'upcoming', label: 'Due 2024-02-29'},
    {deadline: due('2024-02-29'), today: '2024-02-29', status: 'today', label: 'Due today'},
    {
      deadline: due('2024-02-29'),
      today: '2024-03-01',
      status: 'overdue',
      label: 'Overdue · 2024-02-29',
    },
    {
      deadline: due('2024-02-29'),
      today: 'not a day',
      status: 'unavailable',
      label: 'Due 2024-02-29',
    },
    {deadline: {kind: 'none' as const}, today: '2024-03-01', status: 'none', label: null},
    {deadline: undefined, today: '2024-03-01', status: 'unsupported', label: null},
  ])('$deadline.date $deadline.kind on $today: $status', ({deadline, today, status, label}) => {
    const view = deadlineView(task('Pay rent @due(2024-02-29)', deadline), today);
    expect([view.status, view.label]).toEqual([status, label]);
  });

  it('drops the due marker from the shown text unless nothing would remain', () => {
    const d = {kind: 'date' as const, date: '2024-02-29'};
    expect(deadlineView(task('Pay rent   @due(2024-02-29)', d), '2024-01-01').text).toBe(
      'Pay rent',
    );
    expect(deadlineView(task('@due(2024-02-29)', d), '2024-01-01').text).toBe('@due(2024-02-29)');
    expect(deadlineView(task('done', d, true), '2024-03-09').status).toBe('completed');
  });
});

describe('review: lists', () => {
  const snapshot: NoteReview = {
    notes: [
      {
        note: summary('a', ['work', 'home']),
        tasks: [task('call Bob'), task('file taxes', undefined, true)],
      },
      {note: summary('b', ['work'], true), tasks: [task('plan trip')]},
    ],
    failures: [],
  };
  it('filters tasks by status and every query word, "#" meaning a tag', () => {
    const texts = (status: 'open' | 'completed' | 'all', q: string) =>
      taskRows(snapshot, status, q, '2024-01-01').map((r) => r.task.text);
    expect(texts('open', '')).toEqual(['call Bob', 'plan trip']);
    expect(texts('all', '#home')).toEqual(['call Bob', 'file taxes']);
    expect(texts('completed', 'TAXES a')).toEqual(['file taxes']);
    expect(texts('open', 'bob trip')).toEqual([]);
  });
  it('counts each tag once per note, sorted by name', () => {
    expect(tagRows(snapshot, '')).toEqual([
      {tag: 'home', count: 1},
      {tag: 'work', count: 2},
    ]);
    expect(tagRows(snapshot, '#wo')).toEqual([{tag: 'work', count: 2}]);
  });
});

describe('review page', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('after midnight a task due today is overdue without a reload', async () => {
    vi.setSystemTime(new Date(2024, 1, 29, 23, 59, 0));
    const list = vi.fn(async (): Promise<NoteReview> => ({
      notes: [{note: summary('a'), tasks: [task('ship', {kind: 'date', date: '2024-02-29'})]}],
      failures: [],
    }));
    const page = new ReviewPage({listNoteReview: list});
    await page.open();
    expect(page.tasks[0].view.label).toBe('Due today');
    await vi.advanceTimersByTimeAsync(60_000);
    expect(page.today).toBe('2024-03-01');
    expect(page.tasks[0].view.label).toBe('Overdue · 2024-02-29');
    expect(list).toHaveBeenCalledTimes(1);
    page.dispose();
  });

  it('a newer load supersedes an older one; a failure keeps the notes untouched', async () => {
    let answer: (r: NoteReview) => void = () => {};
    const calls: Promise<NoteReview>[] = [];
    const page = new ReviewPage({
      listNoteReview: () => {
        const p =
          calls.length === 0
            ? new Promise<NoteReview>((r) => (answer = r))
            : Promise.reject('disk gone');
        calls.push(p);
        return p;
      },
    });
    const first = page.load();
    await page.load();
    answer({notes: [], failures: []});
    await first;
    expect(page.snapshot).toBeNull();
    expect(page.error).toBe(REVIEW_TEXTS.loadFailed + 'disk gone' + REVIEW_TEXTS.unchanged);
    page.dispose();
  });
});
