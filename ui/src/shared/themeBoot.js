// Runs inline in each page's head, before any module: sets the theme the stored choice or the
// system asks for, so no page paints in the wrong one first. Plain ES5, nothing imported.
(function () {
  var root = document.documentElement;
  try {
    var mode = "auto";
    try {
      var stored = window.localStorage.getItem("orrery-theme");
      if (stored === "light" || stored === "dark" || stored === "auto") mode = stored;
    } catch (e) {}
    var theme = mode;
    if (mode === "auto") {
      theme = window.matchMedia && window.matchMedia("(prefers-color-scheme: dark)").matches ? "dark" : "light";
    }
    root.dataset.theme = theme;
    root.dataset.themeMode = mode;
    if (window.matchMedia && window.matchMedia("(prefers-contrast: more)").matches) {
      root.dataset.contrast = "more";
    }
  } catch (e) {
    root.dataset.theme = "light";
  }
})();
