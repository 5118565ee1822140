// The Web section's state: the chosen search engine and clearing the automatic page cache.

import {errorText} from '../ipc/bridge';
import type {WebSearchEngine} from '../ipc/types';

export const WEB_SETTINGS_TEXTS = {
  engineSaved: 'Search engine saved',
  cacheCleared: 'Web cache cleared. History, Markdown, and saved pages were kept.',
} as const;

export interface WebSettingsClient {
  getWebSearchEngine(): Promise<WebSearchEngine>;
  setWebSearchEngine(engine: WebSearchEngine): Promise<unknown>;
  clearWebCache(): Promise<unknown>;
}

export class WebSettings {
  engine = $state<WebSearchEngine>('google');
  busy = $state(false);
  message = $state('');

  constructor(private readonly client: WebSettingsClient) {}

  async load(): Promise<void> {
    try {
      this.engine = await this.client.getWebSearchEngine();
    } catch (e) {
      this.message = errorText(e);
    }
  }

  choose(engine: WebSearchEngine): Promise<void> {
    return this.run(async () => {
      await this.client.setWebSearchEngine(engine);
      this.engine = engine;
      return WEB_SETTINGS_TEXTS.engineSaved;
    });
  }

  clearCache(): Promise<void> {
    return this.run(async () => {
      await this.client.clearWebCache();
      return WEB_SETTINGS_TEXTS.cacheCleared;
    });
  }

  private async run(step: () => Promise<string>) {
    if (this.busy) return;
    this.busy = true;
    try {
      this.message = await step();
    } catch (e) {
      this.message = errorText(e);
    } finally {
      this.busy = false;
    }
  }
}
