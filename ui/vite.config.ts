import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { defineConfig, type Plugin } from "vitest/config";
import react from "@vitejs/plugin-react";

// Files placed at fixed addresses: the page icon is the application icon (icons/morvik.svg);
// the display font is bundled from @fontsource/krona-one (its faces land in /assets/) and its
// licence ships as /fonts/krona-one/OFL.txt.
function fixedFiles(): Plugin {
  const icon = new URL("../icons/morvik.svg", import.meta.url);
  const licence = () => createRequire(import.meta.url).resolve("@fontsource/krona-one/LICENSE");
  return {
    name: "morvik-fixed-files",
    configureServer(server) {
      server.middlewares.use("/morvik.svg", (_req, res) => {
        res.setHeader("Content-Type", "image/svg+xml");
        res.end(readFileSync(icon));
      });
    },
    generateBundle() {
      this.emitFile({ type: "asset", fileName: "morvik.svg", source: readFileSync(icon) });
      this.emitFile({ type: "asset", fileName: "fonts/krona-one/OFL.txt", source: readFileSync(licence()) });
    },
  };
}

// The build is embedded into the executable and served from its own scheme, so every asset
// must be addressed from the root and no script may be inlined (the page's policy forbids it).
export default defineConfig({
  plugins: [react(), fixedFiles()],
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
