// Runs inside the real window "main" (the packaged page served through tavlo://, after
// page_helpers.js) and reports each check with the event "e2e:report". The native hooks used here
// exist only when the application is started with TAVLO_E2E_SCRIPT / TAVLO_E2E_REPORT.
(async () => {
  const {ipc, report, sleep, settle, until} = e2e;
  const mode = new URLSearchParams(location.search).get('mode') || window.__E2E_MODE__ || 'full';
  try {
    if (mode === 'no-listener') {
      // A UI that never listens for the guard transition cannot keep the window open.
      await report('no-listener-requests-close', true);
      await ipc.emit('e2e:request-close', null);
      return;
    }

    // 1. A real command answers through the dispatcher (here: its fixed refusal text).
    const dictation = await settle(ipc.invoke('dictation_status', {}));
    await report('command-answer', !dictation.ok && dictation.e === 'Dictation is available on Android only.', dictation);
    const version = await settle(ipc.invoke('plugin:app|version'));
    await report('service-answer', version.ok && version.v === '0.1.23', version);

    // 2. An unknown command is refused with its text.
    const unknown = await settle(ipc.invoke('no_such_command', {}));
    await report('unknown-command', !unknown.ok && unknown.e === 'Command no_such_command not found', unknown);
    const denied = await settle(ipc.invoke('plugin:window|close', {}));
    await report('service-not-granted', !denied.ok && denied.e === 'plugin:window|close not allowed', denied);

    // 3. A frame of another origin cannot invoke: a sandboxed frame (opaque origin) posting on
    //    the channel is refused by the gate; the embedded browser view has no channel at all.
    const frameAnswer = new Promise((resolve) => {
      window.addEventListener('message', (e) => resolve(e.data), {once: true});
    });
    const frame = document.createElement('iframe');
    frame.setAttribute('sandbox', 'allow-scripts');
    frame.srcdoc = `<script>
      const ch = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tavlo;
      if (!ch) { parent.postMessage({channel: false}, '*'); }
      else ch.postMessage('dictation_status\\n{}').then(
          (r) => parent.postMessage({channel: true, reply: r}, '*'),
          (e) => parent.postMessage({channel: true, error: String(e)}, '*'));
    <\/script>`;
    document.body.appendChild(frame);
    const fromFrame = await Promise.race([frameAnswer, sleep(5000).then(() => ({timeout: true}))]);
    // The page's script policy admits no inline script, and the frame inherits it: its script
    // never runs, which refuses it even before the gate. Shown by an inline script of the page.
    let violation = null;
    document.addEventListener('securitypolicyviolation', (e) => { violation = e.violatedDirective; },
                              {once: true});
    const inline = document.createElement('script');
    inline.textContent = 'window.__e2eInlineRan = true;';
    document.body.appendChild(inline);
    await until(() => violation !== null, 2000);
    const inlineBlocked = window.__e2eInlineRan !== true && violation !== null;
    const refused = fromFrame.channel === false ||
        fromFrame.reply === '0Web content cannot invoke Tavlo commands' ||
        (fromFrame.timeout === true && inlineBlocked);
    await report('foreign-frame-refused', refused, {fromFrame, inlineBlocked, violation});

    let child = null;
    await ipc.listen('e2e:child-report', (e) => { child = e.payload; });
    await ipc.emit('e2e:open-foreign-child', null);
    await until(() => child !== null, 5000);
    await report('foreign-view-has-no-bridge',
                 child && child.bridge === 'undefined' && child.channel === false, child);

    // 4. An event emitted natively (from a background thread) reaches a page listener.
    let pong = null;
    const pongId = await ipc.listen('e2e:pong', (e) => { pong = e.payload; });
    await ipc.emit('e2e:ping', {n: 42, text: 'h\u00e9llo "quoted"'});
    await until(() => pong !== null, 3000);
    await report('native-event', pong && pong.n === 42 && pong.text === 'h\u00e9llo "quoted"', pong);
    await ipc.unlisten(pongId);

    // 5. Ctrl+W with the menu bar hidden sends "workspace:back" exactly once.
    let backs = 0;
    await ipc.listen('workspace:back', (e) => { if (e.payload === null) backs++; });
    await ipc.emit('e2e:press-back-accelerator', null);
    await until(() => backs > 0, 3000);
    await sleep(300);
    await report('back-accelerator-once', backs === 1, backs);

    // 6. Closing is held until the page completes the lifecycle.
    let guard = null;
    await ipc.listen('editor-session:guard-transition', (e) => { guard = e.payload; });
    await ipc.emit('e2e:request-close', null);
    await until(() => guard !== null, 3000);
    await report('guard-transition', guard && guard.request === 'close', guard);
    await ipc.emit('e2e:request-close', null);  // a second close while pending: held, no event
    await sleep(500);
    await report('still-open-while-held', true, {guard});
    await ipc.emit('editor-session:complete-lifecycle', {request: 'close'});
  } catch (e) {
    await report('script-error', false, String(e && e.stack || e));
  }
})();
