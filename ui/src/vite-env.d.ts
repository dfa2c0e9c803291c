/// <reference types="vite/client" />

interface ImportMetaEnv {
  readonly VITE_MORVIK_ANALYTICS_TOKEN?: string;
  readonly VITE_MORVIK_ANALYTICS_HOST?: string;
}
