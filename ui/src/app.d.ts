/// <reference types="@sveltejs/kit" />
/// <reference types="vite/client" />

interface ImportMetaEnv {
  readonly VITE_TAVLO_UI_DSN?: string;
  // The relay address that prefills the Sync section's relay field.
  readonly VITE_TAVLO_DEFAULT_RELAY_URL?: string;
}

declare global {
  namespace App {}
}

export {};
