import { describe, expect, it } from "vitest";
import { unstableLocationWarning } from "./mcpSetup";

describe("unstableLocationWarning", () => {
  it("names the place to install on each platform", () => {
    expect(unstableLocationWarning("macos")).toBe("Move Morvik to Applications and reopen it first.");
    expect(unstableLocationWarning("linux")).toBe(
      "Install Morvik in ~/.local/opt/morvik or from a package, and reopen it first.",
    );
  });
});
