import "@fontsource/krona-one/400.css";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { moveInlineBlocksOf } from "./editor/inline/inlineCode";
import "./i18n";
import "./index.css";
import { flushAll, setInlineBlockMover } from "./stores/blockStore";
import { startAnalytics } from "./stores/analytics";

startAnalytics();
// A merge moves the merged block's inline code blocks; the store knows no editor.
setInlineBlockMover(moveInlineBlocksOf);

// Typed text must not be lost when the page goes away. Either event may come first (or
// alone); one flush per departure is enough.
let flushing = false;
const flushOnUnload = () => {
  if (flushing) return;
  flushing = true;
  flushAll()
    .catch((e) => console.error("Failed to flush pending saves:", e))
    .finally(() => (flushing = false));
};
window.addEventListener("beforeunload", flushOnUnload);
window.addEventListener("pagehide", flushOnUnload);

createRoot(document.getElementById("root")!).render(<App />);
