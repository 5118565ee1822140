// Where the UI keeps its own preferences: the web view's local storage. Both operations may throw
// (storage disabled, quota exceeded); the stores turn that into defaults or a session-only value.

export interface PreferenceStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

// The window's local storage, looked up on every call: merely reaching `localStorage` throws when
// the web view disables it, and that must fail the one read or write, not the module.
export const browserStorage: PreferenceStorage = {
  getItem: (key) => globalThis.localStorage.getItem(key),
  setItem: (key, value) => globalThis.localStorage.setItem(key, value),
};

// The stored text under `key`, or null when there is none or storage cannot be read.
export function readPreference(storage: PreferenceStorage, key: string): string | null {
  try {
    return storage.getItem(key);
  } catch {
    return null;
  }
}

// True when the value was stored.
export function writePreference(storage: PreferenceStorage, key: string, value: string): boolean {
  try {
    storage.setItem(key, value);
    return true;
  } catch {
    return false;
  }
}
