// The Search section's state: whether semantic search is on, and the refresh of the portable
// indexes published in the Garden. The switch and the refresh wait for each other.

import {errorText} from '../ipc/bridge';
import type {PortableIndexRefresh, SearchPreferences} from '../ipc/types';

export const SEARCH_SETTINGS_TEXTS = {
  loadFailed: 'Could not load search settings: ',
  changeFailed: 'Could not change semantic search: ',
  refreshPortable: 'Refresh portable indexes',
  refreshFailed: 'Could not refresh portable indexes: ',
  noneRefreshed: 'No portable indexes refreshed. ',
  noneFound: 'No portable indexes found in this Garden.',
} as const;

export interface SearchSettingsClient {
  getSearchPreferences(): Promise<SearchPreferences>;
  setSemanticSearch(enabled: boolean): Promise<SearchPreferences>;
  refreshPortableIndexes(): Promise<PortableIndexRefresh>;
}

// What a refresh of the portable indexes found, as one sentence (and the warnings after it).
export function portableRefreshText({sources, warnings}: PortableIndexRefresh): string {
  const warned = warnings.join(' ');
  if (sources.length) {
    const files = sources.reduce((sum, s) => sum + s.filesAvailable, 0);
    const plural = sources.length === 1 ? '' : 's';
    const head = `Ready: ${sources.length} portable source${plural}, ${files} files.`;
    return warned ? `${head} ${warned}` : head;
  }
  if (warnings.length) return SEARCH_SETTINGS_TEXTS.noneRefreshed + warned;
  return SEARCH_SETTINGS_TEXTS.noneFound;
}

export class SearchSettings {
  semanticEnabled = $state(false);
  busy = $state(false);
  message = $state('');
  portableMessage = $state('');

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

  async refreshPortable(): Promise<void> {
    if (this.busy) return;
    this.busy = true;
    this.portableMessage = '';
    try {
      this.portableMessage = portableRefreshText(await this.client.refreshPortableIndexes());
    } catch (e) {
      this.portableMessage = SEARCH_SETTINGS_TEXTS.refreshFailed + errorText(e);
    } finally {
      this.busy = false;
    }
  }
}
