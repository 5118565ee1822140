import {describe, expect, it} from 'vitest';
import type {QuoteEntry} from '../src/lib/ipc/types';
import {NoteQuotes, QUOTE_TEXTS} from '../src/lib/versions/quotes.svelte';

describe('quotes from a note', () => {
  const at = new Date('2024-05-01T10:00:00Z');

  it('refuses a blank selection, keeps a failed quote pending and retries it as it was', async () => {
    const sent: QuoteEntry[] = [];
    let fail: string | null = 'Quotes file is locked';
    const quotes = new NoteQuotes(
      {
        saveQuote: async (q) => {
          sent.push(q);
          if (fail) throw fail;
        },
      },
      () => at,
    );
    await quotes.save('n1', {text: '  \n ', line: 2});
    expect([quotes.status, sent.length, quotes.enabled(false)]).toEqual([
      QUOTE_TEXTS.noSelection,
      0,
      false,
    ]);
    await quotes.save('n1', {text: 'a line', line: 3});
    expect(quotes.status).toBe('Quote save failed: Quotes file is locked');
    expect([quotes.label, quotes.enabled(false)]).toEqual([QUOTE_TEXTS.retry, true]);
    fail = null;
    await quotes.save('n1', {text: 'another selection', line: 9});
    expect(sent[1]).toEqual({
      id: '',
      text: 'a line',
      sourceType: 'note',
      sourceId: 'n1',
      sourcePath: null,
      sourceLine: 3,
      capturedAt: '2024-05-01T10:00:00.000Z',
    });
    expect([quotes.status, quotes.pending, quotes.label]).toEqual([
      QUOTE_TEXTS.saved,
      null,
      QUOTE_TEXTS.save,
    ]);
  });
});
