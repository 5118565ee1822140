// Popup back-button history: while a popup is open, one history entry marked with the popup's
// identifier lets the system Back action close the popup instead of leaving the page.

export const POPUP_KEY = 'tavloToolkitPopup';

export interface PopupHistoryWindow {
  readonly state: unknown;
  pushState(state: unknown, unused: string): void;
  replaceState(state: unknown, unused: string): void;
  back(): void;
}

export interface PopupHistoryOptions {
  history: PopupHistoryWindow;
  // Registers the handler for the window's history-navigation event in the capture phase and
  // answers its removal.
  listen(handler: (event: {stopImmediatePropagation(): void}) => void): () => void;
  isOpen(): boolean;
  closeFromBack(): void;
  id?: string;
}

const copyState = (state: unknown): Record<string, unknown> =>
  typeof state === 'object' && state !== null ? {...(state as Record<string, unknown>)} : {};

export class PopupHistory {
  readonly id: string;
  pushed = false;
  expectingOwnBack = false;
  rePush = false;
  private readonly remove: () => void;

  constructor(private readonly o: PopupHistoryOptions) {
    this.id = o.id ?? crypto.randomUUID();
    this.remove = o.listen((event) => this.onNavigation(event));
  }

  private push() {
    this.o.history.pushState({...copyState(this.o.history.state), [POPUP_KEY]: this.id}, '');
    this.pushed = true;
  }

  private currentIsOurs(): boolean {
    return copyState(this.o.history.state)[POPUP_KEY] === this.id;
  }

  opened() {
    if (this.pushed) return;
    if (this.expectingOwnBack) this.rePush = true;
    else this.push();
  }

  closed() {
    if (!this.pushed) return;
    this.pushed = false;
    this.rePush = false;
    if (this.currentIsOurs()) {
      this.expectingOwnBack = true;
      this.o.history.back();
    }
  }

  private onNavigation(event: {stopImmediatePropagation(): void}) {
    if (this.expectingOwnBack) {
      this.expectingOwnBack = false;
      event.stopImmediatePropagation();
      if (this.rePush && this.o.isOpen()) {
        this.rePush = false;
        this.push();
      }
      return;
    }
    if (this.pushed && this.o.isOpen()) {
      this.pushed = false;
      event.stopImmediatePropagation();
      this.o.closeFromBack();
    }
  }

  abandoned() {
    this.pushed = false;
    this.expectingOwnBack = false;
    this.rePush = false;
    if (this.currentIsOurs()) {
      const state = copyState(this.o.history.state);
      delete state[POPUP_KEY];
      this.o.history.replaceState(state, '');
    }
  }

  dispose() {
    this.remove();
    this.abandoned();
  }
}

export function windowPopupHistory(
  options: Omit<PopupHistoryOptions, 'history' | 'listen'>,
  win: Window = window,
): PopupHistory {
  return new PopupHistory({
    ...options,
    history: {
      get state() {
        return win.history.state;
      },
      pushState: (s, u) => win.history.pushState(s, u),
      replaceState: (s, u) => win.history.replaceState(s, u),
      back: () => win.history.back(),
    },
    listen: (handler) => {
      win.addEventListener('popstate', handler, true);
      return () => win.removeEventListener('popstate', handler, true);
    },
  });
}
