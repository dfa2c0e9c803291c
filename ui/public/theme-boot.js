// Runs before the page is drawn: the theme class is set before the first paint, so a dark
// theme never starts light. The theme provider takes over once the interface has loaded.
(function () {
  try {
    var mode = localStorage.getItem("themeMode");
    if (mode === null) {
      var legacy = localStorage.getItem("theme");
      if (legacy === "light" || legacy === "dark") mode = legacy;
    }
    var dark = mode === "dark" || (mode !== "light" && window.matchMedia("(prefers-color-scheme: dark)").matches);
    if (dark) document.documentElement.classList.add("dark");
  } catch (e) {
    // Without storage the provider decides.
  }
})();
