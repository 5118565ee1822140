// Per-note memory of cursor, reading mode and front-matter visibility. Each is a write-behind
// store over its load and save commands: a remembered value is kept in memory at once and written
// in the background, one key after the other (the cursor at most once a second); a value changed
// while its write ran is written again; a key is loaded once and then answered from memory.

import {errorText} from '../../ipc/bridge';
import type {CommandClient} from '../../ipc/client';

export const MEMORY_TEXTS = {
  cursor: 'Cursor state could not be saved or loaded: ',
  frontmatter: 'Metadata visibility could not be saved or loaded: ',
  reading: 'Reading mode could not be saved or loaded: ',
} as const;

// The cursor moves with every key; it is written at most this often (and at once when the
// window closes, quits or hides, which flush the memory).
export const CURSOR_WRITE_SPACING_MS = 1000;

// The memory key of a note.
export const noteKey = (id: string) => `note:${id}`;

export class WriteBehindStore<T> {
  private values = new Map<string, T | null>();
  private loads = new Map<string, Promise<T | null>>();
  private pending = new Map<string, T>();
  private draining: Promise<void> | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;

  // With `spacingMs`, writes start at most once per that many milliseconds, each with the latest
  // values: a value that changes on every key (the cursor) is not written on every key.
  constructor(
    private readonly read: (key: string) => Promise<T | null>,
    private readonly write: (key: string, value: T) => Promise<unknown>,
    private readonly failed: (error: unknown) => void,
    private readonly spacingMs = 0,
  ) {}

  // The remembered value, loaded once per key; null when none is stored or loading failed.
  load(key: string): Promise<T | null> {
    if (this.values.has(key)) return Promise.resolve(this.values.get(key)!);
    let loading = this.loads.get(key);
    if (!loading) {
      loading = this.read(key).then(
        (v) => {
          if (!this.values.has(key)) this.values.set(key, v);
          return this.values.get(key)!;
        },
        (e) => {
          this.failed(e);
          return this.values.get(key) ?? null;
        },
      );
      this.loads.set(key, loading);
    }
    return loading;
  }

  remember(key: string, value: T) {
    this.values.set(key, value);
    this.pending.set(key, value);
    this.schedule();
  }

  private schedule() {
    if (this.draining || this.timer || !this.pending.size) return;
    if (this.spacingMs <= 0) {
      this.drainNow();
      return;
    }
    this.timer = setTimeout(() => {
      this.timer = null;
      this.drainNow();
    }, this.spacingMs);
  }

  private drainNow() {
    this.draining = this.drain().finally(() => {
      this.draining = null;
      this.schedule();
    });
  }

  // Writes what is pending now, one key after the other; what changes meanwhile waits for the
  // next round.
  private async drain() {
    const batch = [...this.pending];
    this.pending.clear();
    for (const [key, value] of batch) {
      try {
        await this.write(key, value);
      } catch (e) {
        this.failed(e);
      }
    }
  }

  // Resolves once every remembered value has been written (or failed); a spaced write is not
  // waited for but started now.
  async flush(): Promise<void> {
    for (;;) {
      if (this.timer) {
        clearTimeout(this.timer);
        this.timer = null;
      }
      if (this.draining) await this.draining;
      else if (this.pending.size) this.drainNow();
      else return;
    }
  }
}

// The cursor of a note before the native store existed: digits under this local-storage key.
const LEGACY_CURSOR_PREFIX = 'tavlo:note-cursor:';

function legacyCursor(key: string): number | null {
  if (!key.startsWith('note:')) return null;
  let text: string | null = null;
  try {
    text = globalThis.localStorage?.getItem(
      LEGACY_CURSOR_PREFIX + encodeURIComponent(key.slice('note:'.length)),
    );
  } catch {
    return null;
  }
  return text && /^\d+$/.test(text) && Number.isSafeInteger(Number(text)) ? Number(text) : null;
}

export type MemoryClient = Pick<
  CommandClient,
  | 'loadCursor'
  | 'saveCursor'
  | 'loadReadingMode'
  | 'saveReadingMode'
  | 'loadFrontmatterVisibility'
  | 'saveFrontmatterVisibility'
>;

export class NoteMemory {
  readonly cursor: WriteBehindStore<number>;
  readonly reading: WriteBehindStore<boolean>;
  readonly frontmatterHidden: WriteBehindStore<boolean>;

  constructor(client: MemoryClient, status: (text: string) => void) {
    const report = (prefix: string) => (e: unknown) => status(prefix + errorText(e));
    this.cursor = new WriteBehindStore<number>(
      async (key) => {
        const {position} = await client.loadCursor(key);
        if (position !== null) return position;
        const legacy = legacyCursor(key);
        if (legacy !== null) this.cursor.remember(key, legacy);
        return legacy;
      },
      (key, position) => client.saveCursor(key, position),
      report(MEMORY_TEXTS.cursor),
      CURSOR_WRITE_SPACING_MS,
    );
    this.reading = new WriteBehindStore<boolean>(
      async (key) => (await client.loadReadingMode(key)).reading,
      (key, reading) => client.saveReadingMode(key, reading),
      report(MEMORY_TEXTS.reading),
    );
    this.frontmatterHidden = new WriteBehindStore<boolean>(
      async (key) => (await client.loadFrontmatterVisibility(key)).hidden,
      (key, hidden) => client.saveFrontmatterVisibility(key, hidden),
      report(MEMORY_TEXTS.frontmatter),
    );
  }

  // Close, quit and hiding wait for these writes.
  async flush(): Promise<void> {
    await Promise.all([this.cursor.flush(), this.reading.flush(), this.frontmatterHidden.flush()]);
  }
}
