import { describe, expect, it } from "vitest";
import { defaultDeviceName } from "./deviceName";

describe("defaultDeviceName", () => {
  it("uses the trimmed host name without a trailing .local", async () => {
    const cases: [string, string][] = [
      ["  ana-laptop \n", "ana-laptop"],
      ["ana-mac.local", "ana-mac"],
      ["ana.local.lan", "ana.local.lan"],
      ["ana.LOCAL", "ana.LOCAL"],
      ["ana.local.local", "ana.local"],
    ];
    for (const [host, name] of cases) {
      expect(await defaultDeviceName(async () => host, () => "linux")).toBe(name);
    }
  });

  it("falls back to the platform when the host name is blank, refused or failed", async () => {
    const hosts: (() => Promise<string | null | undefined>)[] = [
      async () => "",
      async () => "   ",
      async () => null,
      async () => ".local",
      () => Promise.reject("os.hostname not allowed"),
    ];
    for (const host of hosts) expect(await defaultDeviceName(host, () => "linux")).toBe("Linux PC");
    const platforms: [string, string][] = [
      ["macos", "Mac"],
      ["ios", "iPhone"],
      ["windows", "Windows PC"],
      ["android", "Android"],
      ["freebsd", "Device"],
    ];
    for (const [platform, name] of platforms) expect(await defaultDeviceName(async () => "", () => platform)).toBe(name);
    expect(
      await defaultDeviceName(
        async () => "",
        () => {
          throw new Error("no platform");
        },
      ),
    ).toBe("Device");
  });
});
