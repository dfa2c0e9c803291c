import { describe, expect, it } from "vitest";
import { keyHint } from "./keyHints";

describe("keyHint", () => {
  it.each([
    ["Next (⌘G)", "linux", "Next (Ctrl+G)"],
    ["Previous (⇧⌘G)", "linux", "Previous (Shift+Ctrl+G)"],
    ["이전 (⇧⌘G)", "windows", "이전 (Shift+Ctrl+G)"],
    ["⌘↵", "linux", "Ctrl+↵"],
    ["Close (Esc)", "linux", "Close (Esc)"],
    ["Previous (⇧⌘G)", "macos", "Previous (⇧⌘G)"],
    ["⌘↵", "macos", "⌘↵"],
  ])("%s on %s reads %s", (text, platform, expected) => {
    expect(keyHint(text, platform)).toBe(expected);
  });
});
