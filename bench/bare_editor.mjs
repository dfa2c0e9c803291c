// A bare CodeMirror 6 editor (the editor alone, with line wrapping) bundled by the front end's
// own Vite, the baseline of the typing and idle benchmarks. As a command it writes a page that
// shows such an editor with a short note in it, focused:
//
//   node bench/bare_editor.mjs OUT.html
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const uiDir = join(dirname(fileURLToPath(import.meta.url)), "..", "ui");

// The bundle defines window.startBare(text, parent): an editor on `text`, focused, the caret at
// its end.
export async function bareBundle() {
  const { build } = await import(join(uiDir, "node_modules", "vite", "dist", "node", "index.js"));
  const dir = mkdtempSync(join(uiDir, "node_modules", ".bench-"));
  const entry = join(dir, "bare.js");
  writeFileSync(
    entry,
    `import { EditorView } from "@codemirror/view";
     window.startBare = (text) => { window.bare = new EditorView({ doc: text, extensions: [EditorView.lineWrapping], parent: document.getElementById("ed") }); window.bare.focus(); window.bare.dispatch({ selection: { anchor: text.length } }); };`,
  );
  try {
    const out = await build({
      root: uiDir,
      configFile: false,
      logLevel: "silent",
      build: { write: false, lib: { entry, formats: ["iife"], name: "bare" }, minify: true },
    });
    const outputs = Array.isArray(out) ? out : [out];
    return outputs.flatMap((o) => o.output).find((c) => c.type === "chunk").code;
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? "").href) {
  const out = process.argv[2];
  if (!out) throw new Error("usage: bare_editor.mjs OUT.html");
  const note = "Note 1: a line for the timeline\\n- one\\n- [ ] two";
  const code = (await bareBundle()).replaceAll("</script", "<\\/script");
  writeFileSync(
    out,
    `<!doctype html><html><body style="margin:0"><div id="ed" style="min-height:100vh"></div><script>${code}</script>` +
      `<script>startBare("${note}")</script></body></html>`,
  );
}
