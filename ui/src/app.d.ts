/// <reference types="@sveltejs/kit" />
/// <reference types="vite/client" />

interface ImportMetaEnv {
  readonly VITE_TAVLO_UI_DSN?: string;
}

declare global {
  namespace App {}
}

export {};
