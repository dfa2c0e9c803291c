import { describe, expect, it } from "vitest";
import { Channel } from "./bridge";

function channel() {
  const sent: { id: number; cmd: string; args: unknown }[] = [];
  const ch = new Channel((m) => sent.push(JSON.parse(m)));
  return { ch, sent };
}

describe("Channel", () => {
  it("matches answers to requests in any order, once each", async () => {
    const { ch, sent } = channel();
    const a = ch.invoke("first", { x: 1 });
    const b = ch.invoke("second");
    expect(sent.map((s) => s.cmd)).toEqual(["first", "second"]);
    expect(sent[1].args).toEqual({});
    ch.receive(JSON.stringify({ id: sent[1].id, ok: "two" }));
    ch.receive(JSON.stringify({ id: sent[0].id, err: "failed: first" }));
    ch.receive(JSON.stringify({ id: sent[0].id, ok: "late duplicate" }));
    await expect(b).resolves.toBe("two");
    await expect(a).rejects.toBe("failed: first");
  });

  it("delivers events to listeners until they unlisten, ignoring junk", () => {
    const { ch } = channel();
    const seen: unknown[] = [];
    const off = ch.listen("sync-event", (p) => seen.push(p));
    ch.receive("not json");
    ch.receive(JSON.stringify({ event: "other", payload: 1 }));
    ch.receive(JSON.stringify({ event: "sync-event", payload: { type: "startupSyncStarted" } }));
    off();
    ch.receive(JSON.stringify({ event: "sync-event", payload: { type: "late" } }));
    expect(seen).toEqual([{ type: "startupSyncStarted" }]);
  });

  it("rejects outstanding requests when the transport fails", async () => {
    const { ch } = channel();
    const pending = ch.invoke("sync_now");
    ch.fail("connection lost");
    await expect(pending).rejects.toBe("connection lost");
    const broken = new Channel(() => {
      throw new Error("closed");
    });
    await expect(broken.invoke("x")).rejects.toBe("closed");
  });
});
