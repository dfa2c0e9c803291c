// The script injected at the start of every page of a window: it gives the page
// `window.__MORVIK__` (invoke, listen, os) over WebKit's script message handler "morvik", and
// `window.__MORVIK_IPC__.receive`, through which the shell hands answers and events back.
#pragma once

namespace shell::window {

inline constexpr const char* kMessageHandler = "morvik";

inline constexpr const char* kBridgeScript = R"js((() => {
  if (window.__MORVIK__) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.morvik;
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;
  const text = (e) => (typeof e === "string" ? e : e instanceof Error ? e.message : String(e));
  const receive = (line) => {
    let msg;
    try { msg = JSON.parse(line); } catch { return; }
    if (!msg || typeof msg !== "object") return;
    if (typeof msg.event === "string") {
      for (const fn of [...(listeners.get(msg.event) || [])]) {
        try { fn(msg.payload); } catch (e) { console.error("Event handler for " + msg.event + " failed:", e); }
      }
      return;
    }
    const waiter = pending.get(msg.id);
    if (!waiter) return;
    pending.delete(msg.id);
    if ("ok" in msg) waiter.resolve(msg.ok); else waiter.reject(text(msg.err));
  };
  const invoke = (cmd, args) => new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject });
    try {
      handler.postMessage(JSON.stringify({ id, cmd: String(cmd), args: args == null ? {} : args }));
    } catch (e) {
      pending.delete(id);
      reject(text(e));
    }
  });
  const listen = (event, fn) => {
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    const own = (payload) => fn(payload);
    set.add(own);
    return () => { set.delete(own); };
  };
  const fixed = { writable: false, configurable: false, enumerable: false };
  Object.defineProperty(window, "__MORVIK_IPC__", { ...fixed, value: Object.freeze({ receive }) });
  Object.defineProperty(window, "__MORVIK__", {
    ...fixed,
    value: Object.freeze({ invoke, listen, os: Object.freeze({ platform: "linux" }) }),
  });
})();)js";

}  // namespace shell::window
