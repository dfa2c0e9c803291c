// Web addresses in a block: marked, and opened with the system's handler on a click.
import { type Extension } from "@codemirror/state";
import { Decoration, type DecorationSet, EditorView, MatchDecorator, ViewPlugin, type ViewUpdate } from "@codemirror/view";

// An address runs to the first white space or ")", so "(see https://a.b)" ends before ")".
const URL_PATTERN = /https?:\/\/[^\s)]+/g;

const urlMarks = new MatchDecorator({ regexp: URL_PATTERN, decoration: Decoration.mark({ class: "cm-url" }) });

export const webAddressMarks: Extension = ViewPlugin.fromClass(
  class {
    decorations: DecorationSet;
    constructor(view: EditorView) {
      this.decorations = urlMarks.createDeco(view);
    }
    update(u: ViewUpdate) {
      this.decorations = urlMarks.updateDeco(u, this.decorations);
    }
  },
  { decorations: (v) => v.decorations },
);

// The address under a document position, as the marks found it.
function addressAt(lineText: string, offset: number): string | null {
  for (const m of lineText.matchAll(URL_PATTERN)) {
    if (offset >= m.index! && offset <= m.index! + m[0].length) return m[0];
  }
  return null;
}

// The shell's opener is loaded on first use.
async function openAddress(address: string): Promise<void> {
  try {
    const { openUrl } = await import("./opener");
    await openUrl(address);
  } catch (e) {
    console.error("Failed to open URL:", e);
  }
}

// Installed on the editor's wrapper: a click on a marked address opens it instead of placing
// the caret.
export function attachAddressClicks(wrapper: HTMLElement, view: () => EditorView | null): () => void {
  const onClick = (e: MouseEvent) => {
    const target = e.target instanceof Element ? e.target.closest(".cm-url") : null;
    const v = view();
    if (!target || !v || !wrapper.contains(target)) return;
    e.preventDefault();
    e.stopPropagation();
    let address = (target.textContent ?? "").trim();
    try {
      // A mark can be split into several elements; read the whole address from the text.
      const pos = v.posAtDOM(target, 0);
      const line = v.state.doc.lineAt(pos);
      address = addressAt(line.text, pos - line.from) ?? address;
    } catch {
      // Keep the element's own text.
    }
    if (address) void openAddress(address);
  };
  wrapper.addEventListener("click", onClick);
  return () => wrapper.removeEventListener("click", onClick);
}
