// The drawn caret with a blink of its own: CodeMirror's blink is a CSS animation that keeps the
// page's rendering busy for as long as an editor has the focus, and every such frame repaints
// under the page's blurred, translucent layers. Here the caret is shown or hidden by two timer
// ticks a second, and, as GTK does, it stops blinking (and stays shown) after 10 s without
// input, so an idle window does no work at all.
import type { Extension } from "@codemirror/state";
import { drawSelection, type EditorView, ViewPlugin, type ViewUpdate } from "@codemirror/view";

const BLINK_HALF_MS = 600;
const BLINK_TIMEOUT_MS = 10_000;

class CaretBlink {
  private timer: ReturnType<typeof setTimeout> | undefined;
  private since = 0;
  private hidden = false;

  constructor(private readonly view: EditorView) {
    this.restart();
  }

  update(u: ViewUpdate): void {
    if (u.focusChanged || u.selectionSet || u.docChanged) this.restart();
  }

  private layer(): HTMLElement | null {
    return this.view.dom.querySelector<HTMLElement>(".cm-cursorLayer");
  }

  private show(visible: boolean): void {
    if (this.hidden === !visible) return;
    this.hidden = !visible;
    const layer = this.layer();
    if (layer) layer.style.visibility = visible ? "" : "hidden";
  }

  private restart(): void {
    clearTimeout(this.timer);
    this.timer = undefined;
    this.show(true);
    if (!this.view.hasFocus) return;
    this.since = Date.now();
    this.tick();
  }

  private tick(): void {
    this.timer = setTimeout(() => {
      if (!this.view.hasFocus || Date.now() - this.since >= BLINK_TIMEOUT_MS) {
        this.timer = undefined;
        this.show(true);
        return;
      }
      this.show(this.hidden);
      this.tick();
    }, BLINK_HALF_MS);
  }

  destroy(): void {
    clearTimeout(this.timer);
  }
}

export function drawnCaret(): Extension {
  return [drawSelection({ cursorBlinkRate: 0 }), ViewPlugin.fromClass(CaretBlink)];
}
