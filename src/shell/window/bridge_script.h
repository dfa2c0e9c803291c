// The scripts injected at the start of the top frame of every page of a window.
//
// WebKit's script message handler "morvik" lives in a script world of its own, so no frame's
// page scripts can reach it; only the relay script, run in that world in the top frame, holds
// it. The page script gives the page `window.__MORVIK__` (invoke, listen, os), hands each
// request to the relay as the text of a DOM event on the top document (which a frame of another
// origin cannot reach), and offers `window.__MORVIK_IPC__`: `receive` takes an answer or event
// from the shell as text, `take` fetches a long one that waits in the shell as data.
#pragma once

namespace shell::window {

inline constexpr const char* kMessageHandler = "morvik";
inline constexpr const char* kBridgeWorld = "morvik-bridge";

inline constexpr const char* kRelayScript = R"js((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.morvik;
  if (!handler || window.top !== window) return;
  document.addEventListener("morvik-bridge-request", (event) => {
    if (typeof event.detail === "string") handler.postMessage(event.detail);
  });
})();)js";

inline constexpr const char* kBridgeScript = R"js((() => {
  if (window.__MORVIK__ || window.top !== window) return;
  const top = document;
  const post = (text) => top.dispatchEvent(new CustomEvent("morvik-bridge-request", { detail: text }));
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;
  const text = (e) => (typeof e === "string" ? e : e instanceof Error ? e.message : String(e));
  const settle = (msg) => {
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
  const handle = (line) => {
    let msg;
    try { msg = JSON.parse(line); } catch { return; }
    settle(msg);
  };
  // Messages are handled in the order the shell sent them: while a long answer is being
  // fetched, the ones after it wait behind it.
  let tail = null;
  const later = (step) => {
    // A step that fails must not hold up every message after it.
    const done = (tail || Promise.resolve()).then(step).catch((e) => console.error("Bridge delivery failed:", e));
    tail = done;
    done.then(() => { if (tail === done) tail = null; });
  };
  const receive = (line) => {
    if (tail) later(() => handle(line)); else handle(line);
  };
  // A long answer waits in the shell under a one-shot token; it is read as data.
  const read = window.fetch.bind(window);
  const take = (token, id) => {
    const body = read("/answer/" + encodeURIComponent(String(token)), { cache: "no-store", credentials: "omit" })
      .then((r) => (r.ok ? r.json() : Promise.reject(new Error("status " + r.status))));
    later(() => body.then(settle, (e) => {
      const waiter = pending.get(id);
      if (!waiter) return;
      pending.delete(id);
      waiter.reject("the answer could not be read: " + text(e));
    }));
  };
  const invoke = (cmd, args) => new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject });
    try {
      post(JSON.stringify({ id, cmd: String(cmd), args: args == null ? {} : args }));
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
  Object.defineProperty(window, "__MORVIK_IPC__", { ...fixed, value: Object.freeze({ receive, take }) });
  Object.defineProperty(window, "__MORVIK__", {
    ...fixed,
    value: Object.freeze({ invoke, listen, os: Object.freeze({ platform: "linux" }) }),
  });
})();)js";

}  // namespace shell::window
