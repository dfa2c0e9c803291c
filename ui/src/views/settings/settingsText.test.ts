import { execFileSync } from "node:child_process";
import { describe, expect, it } from "vitest";
import { countClick, type ClickCounter } from "./developerClicks";
import { claudeCodeCommand, mcpConfigText } from "./mcpText";

describe("AI tool setup texts", () => {
  it("quotes the path so a POSIX shell reads back the exact path", () => {
    for (const path of ["/home/ana/.local/opt/morvik/current/morvik", "/home/o'neil/it's here/morvik", "/tmp/$(x) `y` \"z\"/m"]) {
      const command = claudeCodeCommand(path);
      expect(command.startsWith("claude mcp add --scope user morvik -- '")).toBe(true);
      expect(command.endsWith(" --mcp")).toBe(true);
      const quoted = command.slice("claude mcp add --scope user morvik -- ".length, -" --mcp".length);
      expect(execFileSync("sh", ["-c", `printf %s ${quoted}`]).toString()).toBe(path);
    }
    expect(claudeCodeCommand("/usr/bin/morvik")).toBe("claude mcp add --scope user morvik -- '/usr/bin/morvik' --mcp");
  });

  it("writes the configuration with two-space indentation and the unquoted path", () => {
    expect(mcpConfigText("/opt/it's/morvik")).toBe(
      '{\n  "mcpServers": {\n    "morvik": {\n      "command": "/opt/it\'s/morvik",\n      "args": [\n        "--mcp"\n      ]\n    }\n  }\n}',
    );
  });
});

describe("developer mode clicks", () => {
  const run = (times: number[]) => {
    let c: ClickCounter = { count: 0, lastAt: 0 };
    return times.map((t) => {
      const r = countClick(c, t);
      c = r.counter;
      return r.open;
    });
  };

  it("opens on the tenth click of a run with gaps of at most 2 s", () => {
    const quick = Array.from({ length: 10 }, (_, i) => 10_000 + i * 2000);
    expect(run(quick)).toEqual([...Array(9).fill(false), true]);
    expect(run(quick.slice(0, 9)).includes(true)).toBe(false);
    // A longer pause restarts the count at 1.
    const broken = [...quick.slice(0, 5), 30_000, ...Array.from({ length: 9 }, (_, i) => 30_001 + i)];
    const opened = run(broken);
    expect(opened.indexOf(true)).toBe(14);
    expect(opened.filter(Boolean).length).toBe(1);
  });
});
