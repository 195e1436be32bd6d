#pragma once
// The page side of the IPC bridge, injected at document start into the top
// frame of every page. `invoke(cmd, args)` resolves with the command's result
// or rejects with its error text; `listen(event, handler)` resolves with an
// unlisten function, and the handler receives {event, id, payload}.
// A random key per page load keeps a late reply meant for the previous load
// of the same window from resolving a call of the new one.

namespace vellacor::desktop::gtk_detail {

inline constexpr const char* kBridgeHandler = "vellacor";

inline constexpr const char* kBridgeScript = R"js((function () {
  "use strict";
  if (window.__VELLACOR__) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vellacor;
  const words = new Uint32Array(4);
  crypto.getRandomValues(words);
  const key = Array.from(words, (w) => w.toString(16).padStart(8, "0")).join("");
  const pending = new Map();
  const listeners = new Map();
  let nextCall = 1;
  let nextListener = 1;

  function invoke(cmd, args) {
    return new Promise((resolve, reject) => {
      const id = nextCall++;
      try {
        const text = JSON.stringify({ key, id, cmd: String(cmd), args: args === undefined ? {} : args });
        pending.set(id, { resolve, reject });
        channel.postMessage(text);
      } catch (e) {
        pending.delete(id);
        reject(e);
      }
    });
  }

  function listen(event, handler) {
    const name = String(event);
    const id = nextListener++;
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(id, handler);
    const unlisten = () => {
      const m = listeners.get(name);
      if (!m) return;
      m.delete(id);
      if (m.size === 0) listeners.delete(name);
    };
    return Promise.resolve(unlisten);
  }

  function reply(k, id, ok, value) {
    if (k !== key) return;
    const p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    if (ok) p.resolve(value);
    else p.reject(value);
  }

  function emit(event, payload) {
    const m = listeners.get(event);
    if (!m) return;
    for (const [id, handler] of Array.from(m)) {
      try {
        handler({ event, id, payload });
      } catch (e) {
        console.error(e);
      }
    }
  }

  // Call from a mousedown handler: the window follows the pointer until the
  // button is released.
  function startDragging() {
    channel.postMessage(JSON.stringify({ key, drag: "start" }));
  }

  Object.defineProperty(window, "__VELLACOR__", {
    value: Object.freeze({ invoke, listen, startDragging, __reply: reply, __emit: emit }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
})();
)js";

}  // namespace vellacor::desktop::gtk_detail
