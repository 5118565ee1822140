// The Search section's state: whether semantic search is on.

import {errorText} from '../ipc/bridge';
import type {SearchPreferences} from '../ipc/types';

export const SEARCH_SETTINGS_TEXTS = {
  loadFailed: 'Could not load search settings: ',
  changeFailed: 'Could not change semantic search: ',
} as const;

export interface SearchSettingsClient {
  getSearchPreferences(): Promise<SearchPreferences>;
  setSemanticSearch(enabled: boolean): Promise<SearchPreferences>;
}

export class SearchSettings {
  semanticEnabled = $state(false);
  busy = $state(false);
  message = $state('');

  constructor(private readonly client: SearchSettingsClient) {}

  async load(): Promise<void> {
    try {
      this.semanticEnabled = (await this.client.getSearchPreferences()).semanticEnabled;
    } catch (e) {
      this.message = SEARCH_SETTINGS_TEXTS.loadFailed + errorText(e);
    }
  }

  async setSemantic(enabled: boolean): Promise<void> {
    if (this.busy) return;
    this.busy = true;
    this.message = '';
    try {
      this.semanticEnabled = (await this.client.setSemanticSearch(enabled)).semanticEnabled;
    } catch (e) {
      this.message = SEARCH_SETTINGS_TEXTS.changeFailed + errorText(e);
    } finally {
      this.busy = false;
    }
  }
}
