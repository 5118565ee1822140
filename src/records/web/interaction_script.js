(() => {
  function mark() { window.__tavloLastInteraction = Date.now(); }
  mark();
  ["pointerdown", "keydown", "scroll", "input", "touchstart"].forEach((ev) => {
    document.addEventListener(ev, mark, {passive: true, capture: true});
  });
  document.addEventListener("keydown", event => {
    if ((event.metaKey || event.ctrlKey) && /^l$/i.test(event.key)) {
      event.preventDefault();
      location = "tavlo-web-command://search";
    }
  }, true);
  document.addEventListener("click", e => {
    var a = e.target.closest && e.target.closest("a[href]");
    if (!a || e.defaultPrevented || e.button || a.hasAttribute("download")) return;
    if (/^https?:/.test(a.href)) {
      e.preventDefault();
      location = "tavlo-web-go://open?url=" + encodeURIComponent(a.href);
    }
  }, true);
})();
