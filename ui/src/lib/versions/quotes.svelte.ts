// Saving a selection of the open note as a quote. A quote that failed stays pending and is
// retried as it was, instead of taking the selection again.

import {errorText} from '../ipc/bridge';
import type {QuoteEntry} from '../ipc/types';

export const QUOTE_TEXTS = {
  noSelection: 'Select text in the note to save a quote',
  saved: 'Quote saved',
  failed: 'Quote save failed: ',
  saving: 'Saving quote…',
  retry: 'Retry quote',
  save: 'Save selection as quote',
  help: 'Select text in the note to keep it as a quote.',
} as const;

export interface QuoteClient {
  saveQuote(quote: QuoteEntry): Promise<unknown>;
}

// The selected text and the line (from 1) where it starts.
export interface QuoteSelection {
  text: string;
  line: number;
}

export class NoteQuotes {
  saving = $state(false);
  pending = $state.raw<QuoteEntry | null>(null);
  status = $state<string | null>(null);

  constructor(
    private readonly client: QuoteClient,
    private readonly now: () => Date = () => new Date(),
  ) {}

  enabled(hasSelection: boolean): boolean {
    return !this.saving && (hasSelection || this.pending !== null);
  }

  get label(): string {
    if (this.saving) return QUOTE_TEXTS.saving;
    return this.pending ? QUOTE_TEXTS.retry : QUOTE_TEXTS.save;
  }

  async save(noteId: string, selection: QuoteSelection | null): Promise<void> {
    return this.capture({sourceType: 'note', sourceId: noteId, sourcePath: null}, selection);
  }

  // A selection of a repository file: the pending quote (after a failure) is retried only
  // through `retry`; a new selection is saved as a new quote.
  saveSource(repositoryId: string, path: string, selection: QuoteSelection | null) {
    if (this.saving) return Promise.resolve();
    this.pending = null;
    const origin = {sourceType: 'repository', sourceId: repositoryId, sourcePath: path} as const;
    return this.capture(origin, selection);
  }

  // Saves the quote that failed, as it was.
  retry(): Promise<void> {
    return this.pending ? this.capture(null, null) : Promise.resolve();
  }

  private async capture(
    origin: Pick<QuoteEntry, 'sourceType' | 'sourceId' | 'sourcePath'> | null,
    selection: QuoteSelection | null,
  ): Promise<void> {
    if (this.saving) return;
    let quote = this.pending;
    if (!quote) {
      if (!origin || !selection || !selection.text.trim()) {
        this.status = QUOTE_TEXTS.noSelection;
        return;
      }
      quote = {
        id: '',
        text: selection.text,
        ...origin,
        sourceLine: selection.line,
        capturedAt: this.now().toISOString(),
      };
    }
    this.saving = true;
    try {
      await this.client.saveQuote(quote);
      this.pending = null;
      this.status = QUOTE_TEXTS.saved;
    } catch (e) {
      this.pending = quote;
      this.status = QUOTE_TEXTS.failed + errorText(e);
    }
    this.saving = false;
  }
}
