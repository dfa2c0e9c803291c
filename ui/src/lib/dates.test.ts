import { describe, expect, it } from "vitest";
import { caretScrollDelta, currentAnchor, isIdle, msUntilNextMidnight, shouldTouch, syncEventAction } from "./timing";
import { dayLabel, monthDividers, todayDate } from "./dates";
import { initialFontSize, initialThemeMode, resolveTheme, rootFontSize } from "./appearance";

describe("dates", () => {
  it("writes today's local date zero-padded", () => {
    expect(todayDate(new Date(2026, 0, 5, 23, 59))).toBe("2026-01-05");
  });

  it("labels days with the short weekday in capitals and the day", () => {
    expect(dayLabel("2026-01-05")).toBe("MON, 5");
  });

  it("puts a divider where the month or the year changes, never before the first date", () => {
    expect(monthDividers(["2026-03-02", "2026-03-01", "2026-02-28", "2025-02-10", "2025-02-01"])).toEqual([
      { year: 2026, month: "February", beforeDateKey: "2026-02-28" },
      // Same month name, other year: still a divider.
      { year: 2025, month: "February", beforeDateKey: "2025-02-10" },
    ]);
    expect(monthDividers(["2026-03-02"])).toEqual([]);
  });

  it("finds the time to the next local midnight", () => {
    expect(msUntilNextMidnight(new Date(2026, 5, 1, 23, 59, 59, 0))).toBe(1000);
    expect(msUntilNextMidnight(new Date(2026, 5, 1, 0, 0, 0, 0))).toBe(24 * 3600 * 1000);
    // The last day of a year rolls over into the next one.
    expect(msUntilNextMidnight(new Date(2026, 11, 31, 12, 0, 0, 0))).toBe(12 * 3600 * 1000);
  });
});

describe("idle lock timing", () => {
  it.each([
    [29_999, false],
    [30_000, true],
  ])("touches after %i ms: %s", (elapsed, expected) => expect(shouldTouch(elapsed, 0)).toBe(expected));
  it.each([
    [299_999, false],
    [300_000, true],
  ])("idle after %i ms: %s", (elapsed, expected) => expect(isIdle(elapsed, 0)).toBe(expected));
});

describe("month anchors", () => {
  const tops = [-500, -20, 80, 81, 400];
  it.each([
    [80, 2],
    [79, 1],
    [-600, 0],
    [1000, 4],
  ])("line %i picks anchor %i", (line, expected) => {
    expect(currentAnchor((i) => tops[i], tops.length, line)).toBe(expected);
  });
});

function memoryStore(init: Record<string, string>) {
  const data = new Map(Object.entries(init));
  return {
    data,
    getItem: (k: string) => data.get(k) ?? null,
    setItem: (k: string, v: string) => void data.set(k, v),
    removeItem: (k: string) => void data.delete(k),
  };
}

describe("appearance", () => {
  it("moves the older theme key over once", () => {
    const s = memoryStore({ theme: "dark" });
    expect(initialThemeMode(s)).toBe("dark");
    expect(s.data.get("themeMode")).toBe("dark");
    expect(s.data.has("theme")).toBe(false);
  });

  it.each([
    [{ themeMode: "light", theme: "dark" }, "light", true],
    [{ theme: "sepia" }, "auto", true],
    [{ themeMode: "bogus", theme: "dark" }, "auto", true],
    [{}, "auto", false],
  ])("stored %j gives %s", (init, mode, keepsTheme) => {
    const s = memoryStore(init as Record<string, string>);
    expect(initialThemeMode(s)).toBe(mode);
    expect(s.data.has("theme")).toBe(keepsTheme && "theme" in init);
  });

  it("resolves auto through the system preference only", () => {
    expect(resolveTheme("auto", true)).toBe("dark");
    expect(resolveTheme("auto", false)).toBe("light");
    expect(resolveTheme("light", true)).toBe("light");
  });

  it.each([
    ["small", "small", "15px"],
    ["large", "large", "19px"],
    [null, "medium", "17px"],
    ["huge", "medium", "17px"],
  ])("font size %s", (stored, size, px) => {
    expect(initialFontSize(stored)).toBe(size);
    expect(rootFontSize(size)).toBe(px);
  });
});

describe("caret band", () => {
  it.each([
    ["inside the band", 300, 320, 0],
    ["above it scrolls up by the difference", 100, 120, -60],
    ["below it scrolls down by the difference", 700, 720, 80],
  ])("%s", (_n, top, bottom, delta) => {
    expect(caretScrollDelta(top, bottom, 800, 0.2, 0.8)).toBe(delta);
  });
});

describe("sync events", () => {
  it.each([
    [{ type: "startupSyncStarted" }, "startupStarted"],
    [{ type: "startupSyncCompleted", failed: 0 }, "startupCompleted"],
    [{ type: "startupSyncFailed" }, "startupFailed"],
    [{ type: "fileSystemSyncCompleted", group_id: "server", blocks_imported: 3 }, "remoteChanges"],
    [{ type: "somethingNew" }, null],
    ["fileSystemSyncCompleted", null],
    [null, null],
    [{ type: 7 }, null],
  ])("%j", (payload, action) => {
    expect(syncEventAction(payload)).toBe(action);
  });
});
