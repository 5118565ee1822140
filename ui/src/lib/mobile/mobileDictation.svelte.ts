// The workspace's handle on dictation. It loads the dictation chunk only on Android; everywhere
// else it stays empty, so nothing of dictation is fetched, shown or invoked.

import type {CommandClient} from '../ipc/client';
import type {CaptureTarget} from './dictation/capture';
import {isAndroid} from './platform';

type DictationModule = typeof import('./dictationModule');
export type DictationTools = ReturnType<DictationModule['createDictationTools']> & {
  module: DictationModule;
};

export class MobileDictation {
  tools = $state.raw<DictationTools | null>(null);
  // The note page's capture source: a target bound to its open note, or null.
  #capture: (() => CaptureTarget | null) | null = null;
  #loading: Promise<DictationTools | null> | null = null;

  constructor(
    private readonly userAgent: string,
    private readonly client: CommandClient | null,
  ) {}

  get available() {
    return this.client !== null && isAndroid(this.userAgent);
  }

  load(): Promise<DictationTools | null> {
    if (!this.available || !this.client) return Promise.resolve(null);
    const client = this.client;
    this.#loading ??= import('./dictationModule').then((module) => {
      const made = module.createDictationTools(client, () => this.#capture?.() ?? null);
      this.tools = {...made, module};
      return this.tools;
    });
    return this.#loading;
  }

  setCapture(source: (() => CaptureTarget | null) | null) {
    this.#capture = source;
    void this.tools?.dictation.reconcile();
  }

  get open() {
    return this.tools?.dictation.open ?? false;
  }

  // Navigation, the close-page key and teardown close the panel.
  close(): Promise<void> {
    return this.tools?.dictation.close() ?? Promise.resolve();
  }
}
