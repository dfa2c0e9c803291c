// The data layer against an in-memory back end that keeps the version rule of the real one.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { BlockRecord } from "../lib/records";

interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

const backend = vi.hoisted(() => ({
  rows: new Map<string, BlockRecord>(),
  calls: [] as Call[],
  // A failure to answer instead of the next call of this command.
  failNext: new Map<string, string>(),
  unlocked: false,
  nextId: 1,
  // Runs while a command is on its way, before it is answered.
  during: new Map<string, () => void>(),
  // The answer to the timeline's first days; every block, complete, when unset.
  start: null as { complete: boolean; blocks: BlockRecord[] } | null,
}));

vi.mock("../bridge", () => ({
  invoke: async (cmd: string, args: Record<string, unknown> = {}) => {
    backend.calls.push({ cmd, args });
    const hook = backend.during.get(cmd);
    backend.during.delete(cmd);
    hook?.();
    const fail = backend.failNext.get(cmd);
    if (fail !== undefined) {
      backend.failNext.delete(cmd);
      throw fail;
    }
    const row = (id: unknown) => backend.rows.get(String(id));
    const listed = () =>
      [...backend.rows.values()].map((r) => ({ ...r, content: r.isLocked && !backend.unlocked ? "" : r.content }));
    switch (cmd) {
      case "plugin:sql|load":
        return "sqlite:local.db";
      case "get_app_settings":
        return { device_id: "d" };
      case "load_timeline_blocks":
        return listed();
      case "load_timeline_start":
        return backend.start ?? { complete: true, blocks: listed() };
      case "get_block_by_id":
        return row(args.blockId) ? { ...row(args.blockId)! } : null;
      case "save_block_immediate": {
        const r = row(args.blockId);
        if (!r) throw `Block ${args.blockId} not found`;
        if (r.isLocked && !backend.unlocked) throw "VAULT_LOCKED";
        if (r.version > String(args.version)) return false;
        backend.rows.set(r.blockId, { ...r, content: String(args.content), version: String(args.version) });
        return true;
      }
      case "create_block": {
        const id = `n${backend.nextId++}`;
        const r = block(id, String(args.assignedDate), `b${id}`, "");
        backend.rows.set(id, r);
        return { ...r };
      }
      case "delete_block":
        backend.rows.delete(String(args.blockId));
        return null;
      case "vault_unlock":
        backend.unlocked = true;
        return null;
      case "vault_lock":
        backend.unlocked = false;
        return null;
      case "list_collections":
        return [{ collectionId: "default", name: "", color: "", createdAt: "" }];
      default:
        throw `unexpected command ${cmd}`;
    }
  },
}));

function block(blockId: string, assignedDate: string, sortKey: string, content: string, extra: Partial<BlockRecord> = {}): BlockRecord {
  return {
    blockId,
    content,
    contentType: "markdown",
    assignedDate,
    sortKey,
    createdAt: "",
    updatedAt: "",
    version: "0000-initial",
    isLocked: false,
    isSealed: false,
    title: null,
    collectionIds: [],
    ...extra,
  };
}

const TODAY = "2026-03-02";
let store: typeof import("./blockStore");
let vault: typeof import("./vaultActions");
let toast: typeof import("./toastStore");

const saves = (id?: string) =>
  backend.calls.filter((c) => c.cmd === "save_block_immediate" && (id === undefined || c.args.blockId === id));

async function start(rows: BlockRecord[]) {
  for (const r of rows) backend.rows.set(r.blockId, r);
  await store.useBlockStore.getState().loadBlocks();
}

beforeEach(async () => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date(2026, 2, 2, 10, 0, 0));
  vi.resetModules();
  backend.rows.clear();
  backend.calls.length = 0;
  backend.failNext.clear();
  backend.unlocked = false;
  backend.during.clear();
  backend.start = null;
  store = await import("./blockStore");
  (await import("../i18n")).i18n.changeLanguage("en");
  vault = await import("./vaultActions");
  toast = await import("./toastStore");
});

afterEach(() => {
  vi.useRealTimers();
});

describe("autosave", () => {
  it("saves each block 1000 ms after its own last change, with the version of its last edit", async () => {
    await start([block("a", TODAY, "a0", ""), block("b", TODAY, "a1", "")]);
    const s = store.useBlockStore.getState();
    s.saveBlockContent("a", "a1");
    await vi.advanceTimersByTimeAsync(600);
    s.saveBlockContent("a", "a12");
    s.saveBlockContent("b", "b1");
    await vi.advanceTimersByTimeAsync(999);
    expect(saves()).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(saves().map((c) => [c.args.blockId, c.args.content])).toEqual([
      ["a", "a12"],
      ["b", "b1"],
    ]);
    expect(saves("a")[0].args.version).toBe(store.getCacheEntry("a")!.version);
    expect(store.getCacheEntry("a")!.isDirty).toBe(false);
    expect(backend.rows.get("a")!.content).toBe("a12");
  });

  it("keeps an entry dirty when a newer edit arrives while its save is on the way", async () => {
    await start([block("a", TODAY, "a0", "")]);
    const s = store.useBlockStore.getState();
    s.saveBlockContent("a", "one");
    await vi.advanceTimersByTimeAsync(1000);
    s.saveBlockContent("a", "two");
    expect(store.getCacheEntry("a")).toMatchObject({ content: "two", isDirty: true });
    await vi.advanceTimersByTimeAsync(1000);
    expect(backend.rows.get("a")!.content).toBe("two");
  });

  it("retries a failed save until it goes through, and flushAll saves entries without a timer", async () => {
    await start([block("a", TODAY, "a0", ""), block("b", TODAY, "a1", "")]);
    const s = store.useBlockStore.getState();
    backend.failNext.set("save_block_immediate", "disk I/O error");
    s.saveBlockContent("a", "kept");
    await vi.advanceTimersByTimeAsync(1000);
    expect(store.getCacheEntry("a")!.isDirty).toBe(true);
    await vi.advanceTimersByTimeAsync(2000);
    expect(backend.rows.get("a")!.content).toBe("kept");
    expect(store.getCacheEntry("a")!.isDirty).toBe(false);

    // A save refused by the vault lock schedules nothing; the next flush still saves it.
    backend.rows.set("b", { ...backend.rows.get("b")!, isLocked: true });
    s.saveBlockContent("b", "secret");
    await vi.advanceTimersByTimeAsync(1000);
    expect(toast.useToastStore.getState().message).toBe("The vault locked before your last change was saved");
    backend.unlocked = true;
    await store.flushAll();
    expect(backend.rows.get("b")!.content).toBe("secret");
  });

  it("shows the stored text after a refused save and never saves it back", async () => {
    await start([block("a", TODAY, "a0", "mine")]);
    backend.rows.set("a", { ...backend.rows.get("a")!, content: "theirs", version: "ffff-newer" });
    store.useBlockStore.getState().saveBlockContent("a", "mine!");
    await vi.advanceTimersByTimeAsync(1000);
    expect(store.getCacheEntry("a")).toEqual({ content: "theirs", version: "ffff-newer", isDirty: false });
    expect(toast.useToastStore.getState().message).toBe("Synced changes from another device");
    await vi.advanceTimersByTimeAsync(5000);
    expect(saves()).toHaveLength(1);
    expect(store.useBlockStore.getState().externalRevisions.a).toBe(1);
  });
});

describe("reloads", () => {
  it("keeps dirty entries and replaces clean ones only with a newer version", async () => {
    await start([block("a", TODAY, "a0", "a"), block("b", TODAY, "a1", "b"), block("c", TODAY, "a2", "c")]);
    store.useBlockStore.getState().saveBlockContent("a", "typed");
    // The flush before the reload saves "typed"; the stored rows then change behind our back.
    backend.failNext.set("save_block_immediate", "busy");
    backend.rows.set("b", { ...backend.rows.get("b")!, content: "b2", version: "ffff" });
    backend.rows.set("c", { ...backend.rows.get("c")!, content: "older", version: "0000" });
    await store.useBlockStore.getState().syncFromDatabase();
    expect(store.getCacheEntry("a")).toMatchObject({ content: "typed", isDirty: true });
    expect(store.getCacheEntry("b")).toMatchObject({ content: "b2", version: "ffff" });
    expect(store.getCacheEntry("c")).toMatchObject({ content: "c" });
  });

  it("drops its list when a local change came in between, and drops blocks that are gone", async () => {
    await start([block("a", TODAY, "a0", "a"), block("b", "2026-03-01", "a0", "b")]);
    const before = store.useBlockStore.getState().blocks;
    backend.rows.delete("b");
    backend.during.set("load_timeline_blocks", () => store.bumpGeneration());
    await store.useBlockStore.getState().syncFromDatabase();
    expect(store.useBlockStore.getState().blocks).toBe(before);
    await store.useBlockStore.getState().syncFromDatabase();
    expect(store.useBlockStore.getState().blocks.map((b) => b.blockId)).toEqual(["a"]);
    expect(store.getCacheEntry("b")).toBeUndefined();
  });

  it("stores nothing when the visible list is unchanged", async () => {
    await start([block("a", TODAY, "a0", "a")]);
    const before = store.useBlockStore.getState().sortedBlocks;
    await store.useBlockStore.getState().syncFromDatabase();
    expect(store.useBlockStore.getState().sortedBlocks).toBe(before);
  });
});

describe("vault lock", () => {
  it("blanks clean locked text, keeps a dirty one and saves it after the next unlock", async () => {
    await start([block("s", TODAY, "a0", "", { isLocked: true }), block("t", TODAY, "a1", "", { isLocked: true })]);
    expect(await vault.vaultActions.unlock()).toBe(true);
    backend.rows.set("s", { ...backend.rows.get("s")!, content: "sealed text" });
    store.useBlockStore.getState().saveBlockContent("t", "unsaved secret");
    // The back end locked on its own first: the flush before the lock is refused.
    backend.unlocked = false;
    await vault.vaultActions.lock();
    expect(store.getCacheEntry("t")).toMatchObject({ content: "unsaved secret", isDirty: true });
    expect(store.getCacheEntry("s")!.content).toBe("");
    await vault.vaultActions.unlock();
    await vi.advanceTimersByTimeAsync(0);
    expect(backend.rows.get("t")!.content).toBe("unsaved secret");
  });
});

describe("today placeholder", () => {
  it("is the whole list of an empty timeline and is active", async () => {
    await start([]);
    const s = store.useBlockStore.getState();
    expect(s.sortedBlocks).toHaveLength(1);
    expect(s.sortedBlocks[0]).toMatchObject({ blockId: "__placeholder__", assignedDate: TODAY, sortKey: "a0" });
    expect(s.activeBlockId).toBe("__placeholder__");
  });

  it("creates no block for blank text and one dated today for real text", async () => {
    await start([]);
    const s = store.useBlockStore.getState();
    s.saveBlockContent("__placeholder__", "   \n ");
    await vi.advanceTimersByTimeAsync(1000);
    expect(backend.calls.some((c) => c.cmd === "create_block")).toBe(false);
    s.saveBlockContent("__placeholder__", "a");
    await vi.advanceTimersByTimeAsync(0);
    const created = backend.calls.find((c) => c.cmd === "create_block")!;
    expect(created.args).toEqual({ assignedDate: TODAY, collectionId: null });
    await vi.advanceTimersByTimeAsync(1000);
    const [row] = [...backend.rows.values()];
    expect(row.content).toBe("a");
    expect(store.useBlockStore.getState().activeBlockId).toBe(row.blockId);
  });

  it("moves to the new date at midnight on the next reload", async () => {
    await start([block("y", "2026-03-01", "a0", "y")]);
    expect(store.useBlockStore.getState().sortedBlocks[0].assignedDate).toBe(TODAY);
    vi.setSystemTime(new Date(2026, 2, 3, 0, 0, 1));
    await store.useBlockStore.getState().syncFromDatabase();
    expect(store.useBlockStore.getState().sortedBlocks.map((b) => b.assignedDate)).toEqual(["2026-03-03", "2026-03-01"]);
  });
});

describe("deleting and merging", () => {
  it.each([
    ["the only block of its day", "solo", false, true],
    ["a merge across different collections", "b2", true, true],
    ["a merge into the block above", "b1", true, false],
  ])("%s", async (_n, id, merge, kept) => {
    await start([
      block("b0", TODAY, "a0", "top"),
      block("b1", TODAY, "a1", "+one"),
      block("b2", TODAY, "a2", "x", { collectionIds: ["work"] }),
      block("solo", "2026-03-01", "a0", "s"),
    ]);
    // Without the skip preference a deletion waits for the dialog.
    const s = store.useBlockStore.getState();
    await s.requestDeleteBlock(id, { mergeWithPrevious: merge });
    const pending = store.useBlockStore.getState().pendingDeleteBlockId;
    if (kept) {
      expect(pending).toBeNull();
    } else {
      expect(pending).toBe(id);
      await store.useBlockStore.getState().confirmPendingDelete();
      expect(backend.rows.has(id)).toBe(false);
      expect(store.getCacheEntry("b0")).toMatchObject({ content: "top+one", isDirty: true });
      expect(store.useBlockStore.getState().activeBlockId).toBe("b0");
    }
  });
});

describe("start", () => {
  const rows = () => [block("a", TODAY, "a0", "today"), block("b", "2026-03-01", "a0", "older"), block("c", "2026-02-27", "a0", "oldest")];
  const ids = (list: readonly BlockRecord[]) => list.map((b) => b.blockId).filter((id) => id !== "__placeholder__");

  it("a long timeline is drawn from its first days, then holds every block, with what was typed meanwhile", async () => {
    const all = rows();
    backend.start = { complete: false, blocks: [all[0]] };
    let drawnFirst: string[] = [];
    backend.during.set("load_timeline_blocks", () => {
      drawnFirst = ids(store.useBlockStore.getState().sortedBlocks);
      store.useBlockStore.getState().saveBlockContent("a", "typed at once");
    });
    await start(all);
    await vi.advanceTimersByTimeAsync(0);
    expect(drawnFirst).toEqual(["a"]);
    const s = store.useBlockStore.getState();
    expect(ids(s.sortedBlocks)).toEqual(["a", "b", "c"]);
    expect(s.activeBlockId).toBe("a");
    expect(s.getBlockContent("a")).toBe("typed at once");
    await vi.advanceTimersByTimeAsync(1000);
    expect(backend.rows.get("a")!.content).toBe("typed at once");
  });

  it("the rest is read again when a change of the lists came before it", async () => {
    const all = rows();
    backend.start = { complete: false, blocks: [all[0]] };
    backend.during.set("load_timeline_blocks", () => store.replaceRecord({ ...all[0], title: "renamed" }));
    await start(all);
    await vi.advanceTimersByTimeAsync(0);
    expect(backend.calls.filter((c) => c.cmd === "load_timeline_blocks")).toHaveLength(2);
    expect(ids(store.useBlockStore.getState().sortedBlocks)).toEqual(["a", "b", "c"]);
  });

  it("reads the whole list where the first days are not to be had", async () => {
    backend.failNext.set("load_timeline_start", "unknown command");
    vi.spyOn(console, "error").mockImplementation(() => {});
    await start(rows());
    expect(ids(store.useBlockStore.getState().sortedBlocks)).toEqual(["a", "b", "c"]);
  });
});
