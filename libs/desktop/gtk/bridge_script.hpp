#pragma once
// The page side of the IPC bridge, injected at document start into the top
// frame of every page. `invoke(cmd, args)` resolves with the command's result
// or rejects with its error text; `listen(event, handler, target)` resolves
// with an unlisten function, and the handler receives {event, id, payload};
// `ready()` tells the back end the page has drawn its first screen.
// A random key per page load keeps a late reply meant for the previous load
// of the same window from resolving a call of the new one.
//
// The message handler is reachable from every frame of the page, so each
// message carries the window's token, which only this script (top frame) has:
// a subframe of another origin cannot make a call the back end accepts.
//
// Events carry the label they were sent to (null: every window). A listener
// without a target hears events for its own window and for every window; one
// with a window target hears that window's events and those for every window.
// Each listener is also announced to the back end, which sends a page only
// the events that one of its listeners may hear: a page does not receive
// other windows' events it never asked for.

namespace vellacor::desktop::gtk_detail {

inline constexpr const char* kBridgeHandler = "vellacor";

// Placeholders __VELLACOR_TOKEN__, __VELLACOR_LABEL__, __VELLACOR_OS_TYPE__
// and __VELLACOR_ASSET_BASE__ (where the window's media files are served, or
// null) are replaced by JSON values per window.
inline constexpr const char* kBridgeScript = R"js((function () {
  "use strict";
  if (window.__VELLACOR__) return;
  const token = __VELLACOR_TOKEN__;
  const label = __VELLACOR_LABEL__;
  const osType = __VELLACOR_OS_TYPE__;
  const assetBase = __VELLACOR_ASSET_BASE__;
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
        const text = JSON.stringify({ token, key, id, cmd: String(cmd), args: args === undefined ? {} : args });
        pending.set(id, { resolve, reject });
        channel.postMessage(text);
      } catch (e) {
        pending.delete(id);
        reject(e);
      }
    });
  }

  function listen(event, handler, target) {
    const name = String(event);
    if (typeof handler !== "function") return Promise.reject(new TypeError("listen needs a handler function"));
    const wanted = target && target.kind !== "Any" ? String(target.label) : null;
    const id = nextListener++;
    try {
      channel.postMessage(JSON.stringify({ token, key, listen: { event: name, id, target: wanted } }));
    } catch (e) {
      return Promise.reject(e);
    }
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(id, { handler, wanted });
    const unlisten = () => {
      const m = listeners.get(name);
      if (!m || !m.delete(id)) return;
      if (m.size === 0) listeners.delete(name);
      try {
        channel.postMessage(JSON.stringify({ token, key, unlisten: id }));
      } catch (_) {}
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

  function emit(event, payload, to) {
    const m = listeners.get(event);
    if (!m) return;
    for (const [id, { handler, wanted }] of Array.from(m)) {
      if (to !== null && to !== (wanted === null ? label : wanted)) continue;
      try {
        handler({ event, id, payload });
      } catch (e) {
        console.error(e);
      }
    }
  }

  // Blocked loads and scripts go to the application's log, where a policy
  // mistake in a page shows up.
  document.addEventListener("securitypolicyviolation", (e) => {
    try {
      channel.postMessage(JSON.stringify({ token, violation: {
        directive: String(e.effectiveDirective || e.violatedDirective || ""),
        blocked: String(e.blockedURI || ""),
        source: String(e.sourceFile || ""),
        line: Number(e.lineNumber) || 0,
      } }));
    } catch (_) {}
  });

  // Call from a mousedown handler: the window follows the pointer until the
  // button is released.
  function startDragging() {
    channel.postMessage(JSON.stringify({ token, drag: "start" }));
  }

  // Call once the page's first screen is rendered. Told after that frame is
  // drawn, so that what waits for it (other windows' pages) does not delay
  // it; a hidden page draws no frames and tells at once.
  function ready() {
    const tell = () => {
      try {
        channel.postMessage(JSON.stringify({ token, ready: true }));
      } catch (_) {}
    };
    if (document.visibilityState === "hidden") tell();
    else requestAnimationFrame(() => setTimeout(tell, 0));
  }

  Object.defineProperty(window, "__VELLACOR__", {
    value: Object.freeze({ invoke, listen, startDragging, ready, label, osType, assetBase, __reply: reply, __emit: emit }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
})();
)js";

}  // namespace vellacor::desktop::gtk_detail
