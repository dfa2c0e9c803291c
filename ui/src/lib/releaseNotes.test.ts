import { describe, expect, it } from "vitest";
import { openReleaseNotes, releaseNotesUrl } from "./releaseNotes";

describe("releaseNotesUrl", () => {
  it("builds the https page with the version's anchor, URL-encoded", () => {
    const cases: [string, string | null | undefined, string][] = [
      ["morvik.io", "0.2.5", "https://morvik.io/releases/#v0.2.5"],
      ["morvik.io", undefined, "https://morvik.io/releases/"],
      ["morvik.io", null, "https://morvik.io/releases/"],
      ["releases.morvik.io:8443", "0.3.0-beta.1", "https://releases.morvik.io:8443/releases/#v0.3.0-beta.1"],
      ["morvik.io", "1.0.0 <b>\"x\"#y/../z", "https://morvik.io/releases/#v1.0.0%20%3Cb%3E%22x%22%23y%2F..%2Fz"],
    ];
    for (const [host, version, url] of cases) expect(releaseNotesUrl(host, version)).toBe(url);
  });

  it("gives no address for a host that is not a plain host name", () => {
    for (const host of [
      "",
      "https://morvik.io",
      "morvik.io/evil",
      "evil.example@morvik.io",
      "morvik.io#",
      "morvik.io?x",
      "-morvik.io",
      "javascript:alert(1)",
      "morvik .io",
    ]) {
      expect(releaseNotesUrl(host, "0.2.5")).toBeNull();
    }
  });

  it("opens only https addresses", async () => {
    const opened: string[] = [];
    const open = async (url: string) => {
      opened.push(url);
    };
    await openReleaseNotes(open, "0.2.5", "morvik.io");
    await expect(openReleaseNotes(open, "0.2.5", "evil.example/x")).rejects.toThrow("not a secure web address");
    expect(opened).toEqual(["https://morvik.io/releases/#v0.2.5"]);
  });
});
