// Runs inside the real window "main" (after page_helpers.js) for editor_hostile_e2e.sh. The
// runner sets window.__E2E_NOTES__ (the hostile notes' ids) and window.__E2E_PAYLOAD__ (the
// payload, NAME standing for its name). Whatever rendering the editor has switched on (plain
// source, links, the live preview's widgets), every element the note page shows is hovered or
// clicked: the checks look at what ran and what reached the page, not at how it was drawn.
(async () => {
  const {ipc, report, sleep, until, $, noteText, saveStatus, openNote, closeThroughFlow} = e2e;
  const {hover, click, keys} = e2e;
  const notes = window.__E2E_NOTES__ || [];
  const payload = (name) => window.__E2E_PAYLOAD__.replaceAll('NAME', name);

  // ---- what must never reach the page ----
  // Event handler attributes, script addresses, and elements that run or embed script, on any
  // element the page gains after the start (the page's own scripts were there before).
  const violations = [];
  const initial = new Set(document.querySelectorAll('script'));
  // The page's policy blocks inline script and script addresses; markup that reached it anyway
  // shows here even when the policy stopped it.
  document.addEventListener('securitypolicyviolation', (e) =>
    violations.push(`policy blocked ${e.violatedDirective}: ${e.blockedURI} ${e.sample}`.slice(0, 120)),
  );
  const RUNS = new Set(['SCRIPT', 'IFRAME', 'FRAME', 'OBJECT', 'EMBED']);
  const ADDRESS = new Set(['href', 'src', 'xlink:href', 'action', 'formaction', 'data', 'srcdoc']);
  const SCRIPT_URL = /^[\s\u0000-\u001f]*(javascript|vbscript|data)\s*:/i;
  const describe = (el) => `<${el.tagName.toLowerCase()}> in ${el.parentElement?.className || el.parentElement?.tagName || '?'}`;
  function inspect(el) {
    if (RUNS.has(el.tagName) && !initial.has(el)) violations.push(`${describe(el)} element`);
    for (const a of el.attributes) {
      const name = a.name.toLowerCase();
      if (name.startsWith('on')) violations.push(`${describe(el)} ${name}=${a.value.slice(0, 40)}`);
      else if (name === 'srcdoc' || (ADDRESS.has(name) && SCRIPT_URL.test(a.value)))
        violations.push(`${describe(el)} ${name}=${a.value.slice(0, 40)}`);
    }
  }
  const walk = (node) => {
    if (node.nodeType !== Node.ELEMENT_NODE) return;
    inspect(node);
    for (const el of node.querySelectorAll('*')) inspect(el);
  };
  new MutationObserver((records) => {
    for (const r of records) {
      if (r.type === 'attributes') inspect(r.target);
      else r.addedNodes.forEach(walk);
    }
  }).observe(document.documentElement, {subtree: true, childList: true, attributes: true});

  const pwned = () => window.__pwned;
  const canaryUnset = () => typeof window.__pwned === 'undefined';

  // ---- driving one note ----
  const page = (id) => $(`.note-page[data-note-id="${CSS.escape(id)}"]`);
  // Links, labels, widgets and their parts: hovered with the pointer at rest (links long enough
  // for the link actions to appear).
  const HOVERED = [
    '.cm-wikilink-group', '.cm-markdown-link', 'a', 'summary', 'details', '.cm-markup-preview',
    '.cm-block-preview', '.cm-frontmatter dt', '.cm-frontmatter dd', '.cm-markdown-table td',
    '.cm-markdown-table th', '.katex', '.cm-callout', '[title]',
  ].join(','); // prettier-ignore
  const LINKS = '.cm-wikilink-group, .cm-markdown-link, a';
  // Clicked: the same, every line of text, and the buttons that show source or act on a link,
  // but not those that leave the note or change it (open, remove, close, pin, tags).
  const CLICKED = `${HOVERED}, .cm-line, .cm-tooltip button, .cm-markup-edit, .cm-frontmatter-toggle`;
  const LEAVES = '.cm-link-open, .close-button, .pin-button, .cm-hashtag, .title-field *';
  // Not clicked: a web or mail address goes to the system's browser or mail program.
  const outward = (el) => el.matches('a[href]') && /^\s*(https?|mailto|tel):/i.test(el.getAttribute('href'));
  const targets = (root, selector) =>
    [...new Set([...root.querySelectorAll(selector), ...document.querySelectorAll(`.cm-tooltip :is(${selector})`)])].filter(
      (el) => !el.closest(LEAVES) && !/^Remove link$/.test(el.textContent || ''),
    );

  async function exercise(id) {
    const opened = await openNote(id);
    await report(`${id}: opened`, opened, location.hash);
    if (!opened) return;
    await sleep(300); // widgets that are drawn after the first frame
    const started = performance.now();
    const stats = {hovered: 0, real: 0, synthetic: 0, gone: 0};
    // The cursor goes to the end first: what it stood in at the start (front matter) is drawn.
    const first = page(id).querySelector('.cm-content .cm-line');
    stats[await click(first)]++;
    await keys('ctrl+End');
    for (const el of targets(page(id), HOVERED).slice(0, 40)) {
      if (await hover(el, el.matches(LINKS) ? 260 : 30)) stats.hovered++;
    }
    // The cursor through every line, and everything selected: every construct shows its source.
    await keys('ctrl+Home', ...Array(page(id).querySelectorAll('.cm-line').length).fill('Down'));
    await keys('ctrl+a');
    await sleep(150);
    await keys('ctrl+Home');
    // Clicks, the list taken anew each time: a click shows source or hides it again.
    for (let i = 0; i < 60; i++) {
      const list = page(id) ? targets(page(id), CLICKED).filter((el) => !outward(el)) : [];
      if (i >= list.length) break;
      const how = await click(list[i]);
      stats[how]++;
      if (how === 'synthetic') stats.unreached = [...(stats.unreached || []), describe(list[i])];
      await sleep(30);
    }
    await keys('Escape');
    await sleep(300); // a handler of a failed image load runs later than the load
    stats.ms = Math.round(performance.now() - started);
    await report(`${id}: exercised`, stats.real > 0, stats);
    await report(`${id}: still-open`, !!page(id) && location.hash === `#/notes/${encodeURIComponent(id)}`, location.hash);
    await report(`${id}: canary-unset`, canaryUnset(), pwned() ?? null);
    await report(`${id}: page-clean`, violations.length === 0, violations.splice(0));
  }

  try {
    const ready = await until(() => document.documentElement.dataset.workspace === 'ready', 10000);
    await report('workspace-ready', ready, location.hash);
    walk(document.body);

    // The titles (markup each) in the lists of Current work.
    history.pushState(null, '', '#/');
    window.dispatchEvent(new PopStateEvent('popstate', {state: null}));
    const items = () => [...document.querySelectorAll('.current-work [data-key^="hostile-"]')];
    // Current work lists the five latest notes.
    const listed = await until(() => items().length === Math.min(5, notes.length), 5000);
    await report('titles-listed', listed, items().map((e) => e.dataset.key));
    for (const item of items()) await hover(item, 30);
    await sleep(200);
    await report('titles-canary-unset', canaryUnset(), pwned() ?? null);
    await report('titles-page-clean', violations.length === 0, violations.splice(0));

    for (const id of notes.filter((n) => n !== 'hostile-paste')) await exercise(id);

    // HTML with script pasted into a note (a synthetic paste event: no real clipboard here).
    if (await openNote('hostile-paste')) {
      await click(page('hostile-paste').querySelector('.cm-content .cm-line'));
      await keys('ctrl+End', 'Return');
      await paste(
        `<p>pasted-marker <b onmouseover="${payload('paste-b')}">bold</b></p>` +
          `<script>${payload('paste-script')}</script><img src=x onerror="${payload('paste-img')}">` +
          `<svg onload="${payload('paste-svg')}"></svg><a href="javascript:${payload('paste-link')}">paste link</a>` +
          `<table><tr><th>h</th><th>i</th></tr><tr><td><img src=x onerror="${payload('paste-cell')}"></td>` +
          `<td><a href="javascript:${payload('paste-cell-link')}">cell</a></td></tr></table>`,
      );
      const converted = await until(() => noteText().includes('pasted-marker'), 5000);
      const saved = converted && (await until(() => /Saved at \d/.test(saveStatus()), 5000));
      await report('paste-converted', saved, noteText());
      await sleep(300);
      await report('paste-canary-unset', canaryUnset(), pwned() ?? null);
      await report('paste-page-clean', violations.length === 0, violations.splice(0));
    }
    await exercise('hostile-paste');

    // The control: the same payload run on purpose (by this script, which the page's policy
    // does not cover) sets the canary and saves its note, so the checks above could see one
    // that ran.
    window.__E2E_CONTROL__();
    let ran = false;
    for (let t = 0; t < 50 && !ran; t++) {
      ran = await ipc.invoke('load_note_by_id', {request: {id: 'pwned-control'}}).then(() => true, () => false);
      if (!ran) await sleep(100);
    }
    await report('control-ran', ran && pwned() === 'control', pwned() ?? null);

    await closeThroughFlow();
  } catch (e) {
    await report('script-error', false, String((e && e.stack) || e));
    await closeThroughFlow();
  }

  // A paste event as the clipboard would deliver it.
  async function paste(html) {
    const content = $('.cm-content');
    let event;
    try {
      const data = new DataTransfer();
      data.setData('text/html', html);
      data.setData('text/plain', 'pasted-marker as plain text');
      event = new ClipboardEvent('paste', {clipboardData: data, bubbles: true, cancelable: true});
    } catch {
      event = null;
    }
    if (!event || !event.clipboardData || event.clipboardData.getData('text/html') !== html) {
      event = new Event('paste', {bubbles: true, cancelable: true});
      const types = {'text/html': html, 'text/plain': 'pasted-marker as plain text'};
      Object.defineProperty(event, 'clipboardData', {value: {getData: (t) => types[t] ?? '', types: Object.keys(types)}});
    }
    content.dispatchEvent(event);
    await sleep(100);
  }
})();
