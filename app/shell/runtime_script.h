// The page's side of the bridge, injected before any script of the page runs.
//
// window.quelmaShell.call(method, ...args) returns a promise of the operation's result (parsed
// from the JSON text the shell sends) or rejects with its error text; .on(name, listener)
// subscribes to an event and returns the function that ends the subscription; .window holds the
// window operations. Event values arrive as JSON text and are parsed here, never evaluated.
#pragma once

namespace shell {

inline constexpr const char* kRuntimeScript = R"JS((() => {
  if (window.quelmaShell) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const listeners = new Map();
  const failure = (err) => {
    if (typeof err === 'string') return err;
    if (err && typeof err.message === 'string') return err.message;
    return String(err);
  };
  const post = (handler, method, args) => {
    if (!handlers || !handlers[handler]) return Promise.reject('the desktop shell is not available');
    let text;
    try {
      text = JSON.stringify({ method, args });
    } catch (err) {
      return Promise.reject(failure(err));
    }
    return handlers[handler].postMessage(text).then(
      (reply) => (reply === undefined || reply === '' ? null : JSON.parse(reply)),
      (err) => { throw failure(err); });
  };
  const shell = {
    call: (method, ...args) => post('app', method, args),
    on(name, listener) {
      let set = listeners.get(name);
      if (!set) listeners.set(name, (set = new Set()));
      const entry = (value) => listener(value);
      set.add(entry);
      return () => { set.delete(entry); };
    },
    window: {
      minimise: () => post('shell', 'minimise', []),
      toggleMaximise: () => post('shell', 'toggleMaximise', []),
      isMaximised: () => post('shell', 'isMaximised', []),
      quit: () => post('shell', 'quit', []),
      hide: () => post('shell', 'hide', []),
      openExternal: (url) => post('shell', 'openExternal', [String(url)]),
      startMove: () => post('shell', 'startMove', []),
      startResize: (edge) => post('shell', 'startResize', [String(edge)]),
      buttonLayout: () => post('shell', 'buttonLayout', []),
      showMenu: (x, y, width, height) =>
        post('shell', 'showMenu', [Number(x), Number(y), Number(width), Number(height)]),
    },
    mediaBase: () => post('shell', 'mediaBase', []),
    // The test harness only: a key press delivered to the window as the display would.
    pressKeys: (keys) => post('shell', 'pressKeys', [String(keys)]),
    // The test harness only: the desktop's request to close the window.
    closeWindow: () => post('shell', 'closeWindow', []),
    deliver(name, text) {
      const set = listeners.get(name);
      if (!set || set.size === 0) return;
      let value;
      try {
        value = text === '' ? undefined : JSON.parse(text);
      } catch (err) {
        console.error('event ' + name + ': ' + failure(err));
        return;
      }
      for (const listener of [...set]) {
        try { listener(value); } catch (err) { console.error(err); }
      }
    },
  };
  Object.defineProperty(window, 'quelmaShell', { value: Object.freeze(shell), enumerable: false });
})();)JS";

}  // namespace shell
