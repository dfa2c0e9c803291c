// The page's colour scheme as the root's "dark" class shows it (the theme provider sets it),
// and one observer of that class for every listener: the editors' checkboxes and code
// highlighting, and the views that draw by the scheme.
const schemeListeners = new Set<() => void>();
let schemeObserver: MutationObserver | null = null;
let lastDark = false;

export function isDarkScheme(): boolean {
  return document.documentElement.classList.contains("dark");
}

export function onSchemeChange(listener: () => void): () => void {
  if (!schemeObserver) {
    lastDark = isDarkScheme();
    schemeObserver = new MutationObserver(() => {
      const dark = isDarkScheme();
      if (dark === lastDark) return;
      lastDark = dark;
      for (const l of [...schemeListeners]) l();
    });
    schemeObserver.observe(document.documentElement, { attributes: true, attributeFilter: ["class"] });
  }
  schemeListeners.add(listener);
  return () => {
    schemeListeners.delete(listener);
    if (schemeListeners.size === 0) {
      schemeObserver?.disconnect();
      schemeObserver = null;
    }
  };
}
