// Runs before anything else on the page: the chosen colour theme's paper colour and scheme,
// remembered by the UI when the theme was applied, paint the window at once, so a dark theme
// never starts with a light flash while the UI loads.
(function () {
  try {
    var paper = localStorage.getItem('tavlo:theme-paper');
    var scheme = localStorage.getItem('tavlo:theme-scheme');
    if (!paper || !/^#[0-9a-fA-F]{6}$/.test(paper)) return;
    var root = document.documentElement;
    root.style.setProperty('--tv-paper', paper);
    root.style.background = paper;
    if (scheme === 'dark' || scheme === 'light') root.style.setProperty('color-scheme', scheme);
  } catch (e) {
    // No storage: the page paints its default paper.
  }
})();
