import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// The build is embedded into the executable and served from its own scheme, so every asset
// must be addressed from the root and no script may be inlined (the page's policy forbids it).
export default defineConfig({
  plugins: [react()],
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    sourcemap: false,
  },
  server: { port: 5173, strictPort: true },
  test: {
    environment: "node",
    include: ["src/**/*.test.ts"],
  },
});
