// The native bridge that the shell injects into the window "main" only. Outside the shell (an
// ordinary browser) it is absent and the UI runs without native commands.

export interface BridgeEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export interface TavloBridge {
  invoke(cmd: string, args?: unknown): Promise<unknown>;
  // The same with the arguments' JSON text made by the page (absent from older shells).
  invokeJson?(cmd: string, json: string): Promise<unknown>;
  listen(event: string, handler: (e: BridgeEvent) => void): Promise<number>;
  unlisten(id: number): Promise<unknown>;
  emit(event: string, payload?: unknown): Promise<unknown>;
}

declare global {
  interface Window {
    __TAVLO_IPC__?: TavloBridge;
  }
}

export function nativeBridge(): TavloBridge | null {
  if (typeof window === 'undefined') return null;
  return window.__TAVLO_IPC__ ?? null;
}

// The bridge rejects with the error text itself; anything else thrown in the UI is an Error.
// What the screen shows for a command whose native body is not in this build: the native text
// names the command, which means nothing to the user.
export const NOT_AVAILABLE_TEXT = 'Not available in this version of Tavlo yet';

export function errorText(error: unknown): string {
  if (error instanceof Error) {
    // A CommandError (ipc/client) of that kind; read by its field to keep this module below it.
    if ((error as {kind?: unknown}).kind === 'notAvailableYet') return NOT_AVAILABLE_TEXT;
    return error.message;
  }
  if (typeof error === 'string') return error;
  try {
    return JSON.stringify(error) ?? String(error);
  } catch {
    return String(error);
  }
}
