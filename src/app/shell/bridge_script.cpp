/*
 * Holds two scripts for the page: one builds the frozen object through which the page calls
 * commands and listens for events, the other hands certain link clicks to the opener service
 * through that object. Calls travel as text to the "tavlo" message handler, and events come back
 * through __TAVLO_IPC_DISPATCH__.
 */
#include "app/shell/bridge_script.h"

namespace tavlo::app {

// A reply starts with one status character: '1{"a":2}' resolves to the object {a: 2}, while any
// other first character is cut off and the rest is thrown as the error text. Names holding a line
// break are refused, since the break would shift the split in read_bridge_message. listen stores
// the handler before it posts, so an event that arrives ahead of the reply still finds it, and a
// rejected listen removes it again.
const char kBridgeScript[] = R"JS((() => {
  'use strict';
  if (window.__TAVLO_IPC__) return;
  const channel = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.tavlo;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const token = '__TAVLO_BRIDGE_TOKEN__';
  const listeners = new Map();
  let nextId = 1;
  const unknown = (name) => Promise.reject('Command ' + name + ' not found');
  function send(name, body) {
    return post(token + '\n' + name + '\n' + body).then((reply) => {
      if (typeof reply !== 'string') throw 'Invalid reply';
      if (reply[0] === '1') return JSON.parse(reply.slice(1));
      throw reply.slice(1);
    });
  }
  function invoke(cmd, args) {
    const name = String(cmd);
    if (name.includes('\n')) return unknown(name);
    let body;
    try {
      body = args === undefined ? 'null' : JSON.stringify(args);
    } catch (e) {
      return Promise.reject(String(e));
    }
    return send(name, body === undefined ? 'null' : body);
  }
  function invokeJson(cmd, json) {
    const name = String(cmd);
    if (name.includes('\n')) return unknown(name);
    return send(name, String(json));
  }
  function listen(event, handler) {
    const id = nextId++;
    const name = String(event);
    listeners.set(id, {event: name, handler});
    return invoke('plugin:event|listen', {event: name, target: {kind: 'Any'}, handler: id})
        .then(() => id, (e) => { listeners.delete(id); throw e; });
  }
  function unlisten(id) {
    const entry = listeners.get(id);
    listeners.delete(id);
    return invoke('plugin:event|unlisten', {event: entry ? entry.event : '', eventId: id});
  }
  function emit(event, payload) {
    return invoke('plugin:event|emit',
                  {event: String(event), payload: payload === undefined ? null : payload});
  }
  function dispatch(event, payload) {
    for (const [id, entry] of listeners) {
      if (entry.event !== event) continue;
      try { entry.handler({event, id, payload}); } catch (e) { console.error(e); }
    }
  }
  const fixed = {enumerable: false, configurable: false, writable: false};
  Object.defineProperty(window, '__TAVLO_IPC__',
                        {...fixed, value: Object.freeze({invoke, invokeJson, listen, unlisten, emit})});
  Object.defineProperty(window, '__TAVLO_IPC_DISPATCH__', {...fixed, value: dispatch});
})();
)JS";

// A plain left click on a link without target "_blank" keeps its normal course; with Ctrl or Shift
// held it goes to the opener. Clicks that a page handler has already cancelled are left alone.
const char kOpenerScript[] = R"JS((() => {
  'use strict';
  document.addEventListener('click', (e) => {
    if (e.defaultPrevented || e.button !== 0) return;
    const a = e.target instanceof Element ? e.target.closest('a[href]') : null;
    if (!a) return;
    let url;
    try { url = new URL(a.href, location.href); } catch (_) { return; }
    if (!['http:', 'https:', 'mailto:', 'tel:'].includes(url.protocol)) return;
    if (!(a.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    e.preventDefault();
    if (window.__TAVLO_IPC__)
      window.__TAVLO_IPC__.invoke('plugin:opener|open_url', {url: url.href}).catch(() => {});
  });
})();
)JS";

}  // namespace tavlo::app
