// The native bridge that the shell injects into the window "main" only. Outside the shell (an
// ordinary browser) it is absent and the UI runs without native commands.

export interface BridgeEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export interface TavloBridge {
  invoke(cmd: string, args?: unknown): Promise<unknown>;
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
export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === 'string') return error;
  try {
    return JSON.stringify(error) ?? String(error);
  } catch {
    return String(error);
  }
}
