// The command bridge to the back end. Inside the desktop window the shell's init script
// provides `window.__MORVIK__`; in a plain browser served by the test host the same messages
// travel over a loopback WebSocket whose token comes from the page address (#token=...).
//
// Messages are JSON: requests {"id","cmd","args"}, answers {"id","ok"} or {"id","err"},
// events {"event","payload"}. A request is answered once; answers may come in any order.

export type Args = Record<string, unknown>;
export type Unlisten = () => void;
export type Handler = (payload: unknown) => void;

// What the desktop shell's init script places in the page.
interface NativeBridge {
  invoke(cmd: string, args?: Args): Promise<unknown>;
  listen(event: string, handler: Handler): Unlisten;
  os?: { platform?: string };
}

declare global {
  interface Window {
    __MORVIK__?: NativeBridge;
  }
}

function errorText(value: unknown): string {
  if (typeof value === "string") return value;
  if (value instanceof Error) return value.message;
  return JSON.stringify(value) ?? String(value);
}

// Request ids, pending answers and event listeners over any line transport.
export class Channel implements NativeBridge {
  private nextId = 1;
  private readonly pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: string) => void }>();
  private readonly listeners = new Map<string, Set<Handler>>();

  constructor(private readonly post: (message: string) => void) {}

  invoke(cmd: string, args: Args = {}): Promise<unknown> {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      try {
        this.post(JSON.stringify({ id, cmd, args }));
      } catch (e) {
        this.pending.delete(id);
        reject(errorText(e));
      }
    });
  }

  listen(event: string, handler: Handler): Unlisten {
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    const own = (payload: unknown) => handler(payload);
    set.add(own);
    return () => {
      set.delete(own);
    };
  }

  // One line from the back end.
  receive(text: string): void {
    let msg: { id?: unknown; ok?: unknown; err?: unknown; event?: unknown; payload?: unknown };
    try {
      msg = JSON.parse(text);
    } catch {
      return;
    }
    if (!msg || typeof msg !== "object") return;
    if (typeof msg.event === "string") {
      for (const handler of [...(this.listeners.get(msg.event) ?? [])]) {
        try {
          handler(msg.payload);
        } catch (e) {
          console.error(`Event handler for ${msg.event} failed:`, e);
        }
      }
      return;
    }
    if (typeof msg.id !== "number") return;
    const waiter = this.pending.get(msg.id);
    if (!waiter) return;
    this.pending.delete(msg.id);
    if ("ok" in msg) waiter.resolve(msg.ok);
    else waiter.reject(errorText(msg.err));
  }

  // Rejects every outstanding request (the transport is gone).
  fail(reason: string): void {
    const waiting = [...this.pending.values()];
    this.pending.clear();
    for (const w of waiting) w.reject(reason);
  }
}

// The browser transport: a WebSocket to the test host, opened on first use.
function socketChannel(): Channel {
  const token = new URLSearchParams(location.hash.slice(1)).get("token") ?? "";
  const scheme = location.protocol === "https:" ? "wss:" : "ws:";
  const socket = new WebSocket(`${scheme}//${location.host}/bridge?token=${encodeURIComponent(token)}`);
  const queued: string[] = [];
  const channel = new Channel((message) => {
    if (socket.readyState === WebSocket.OPEN) socket.send(message);
    else if (socket.readyState === WebSocket.CONNECTING) queued.push(message);
    else throw new Error("the connection to the back end is closed");
  });
  socket.addEventListener("open", () => {
    for (const m of queued.splice(0)) socket.send(m);
  });
  socket.addEventListener("message", (e) => channel.receive(String(e.data)));
  socket.addEventListener("close", () => {
    queued.length = 0;
    channel.fail("the connection to the back end was lost");
  });
  return channel;
}

let backend: NativeBridge | undefined;
function current(): NativeBridge {
  backend ??= window.__MORVIK__ ?? socketChannel();
  return backend;
}

// Invokes a command (or a shell operation "plugin:NAME|OP"); rejects with the plain error text.
export function invoke<T = unknown>(cmd: string, args: Args = {}): Promise<T> {
  return current().invoke(cmd, args) as Promise<T>;
}

// Listens for an event of the back end ("sync-event"); resolves with the function that stops it.
export async function listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  await invoke("plugin:event|listen", { event });
  const off = current().listen(event, handler as Handler);
  return () => {
    off();
    invoke("plugin:event|unlisten", { event }).catch(() => {});
  };
}

// The platform name the shell places in the page, read without a call.
export function platform(): string {
  return window.__MORVIK__?.os?.platform ?? "linux";
}

// Window services the header uses.
export const startDragging = () => invoke("plugin:window|start_dragging");
export const toggleMaximize = () => invoke("plugin:window|toggle_maximize");

// Opens a web address with the desktop's default handler (the shell accepts http, https and
// mailto only).
export const openLink = (url: string) => invoke("plugin:opener|open_url", { url });
