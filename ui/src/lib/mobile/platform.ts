// Which mobile features a window gets, read from its user agent and width. Pure, so the desktop
// decides from these alone never to load or call anything of the mobile build.

const MOBILE_AGENT = /Android|iPhone|iPad|iPod/i;
const ANDROID_AGENT = /android/i;

// The width below which a mobile user agent gets the mobile shell.
export const MOBILE_WIDTH_QUERY = '(max-width: 899px)';

// Dictation and speech models exist only on Android.
export function isAndroid(userAgent: string): boolean {
  return ANDROID_AGENT.test(userAgent);
}

export function isMobileAgent(userAgent: string): boolean {
  return MOBILE_AGENT.test(userAgent);
}

// The mobile shell (and with it the writing dock): a mobile user agent in a narrow window.
export function isMobileShell(userAgent: string, narrow: boolean): boolean {
  return narrow && isMobileAgent(userAgent);
}

// The same checks against the running window; false outside a browser.
export function windowIsAndroid(): boolean {
  return typeof navigator !== 'undefined' && isAndroid(navigator.userAgent);
}

export function windowIsMobileShell(): boolean {
  if (typeof navigator === 'undefined' || typeof matchMedia === 'undefined') return false;
  return isMobileShell(navigator.userAgent, matchMedia(MOBILE_WIDTH_QUERY).matches);
}
