import { afterEach, describe, expect, it, vi } from "vitest";
import { initAnalytics } from "../lib/analyticsClient";

const options = { apiHost: "https://analytics.example", debug: false, persistence: "localStorage" as const, autocapture: false };

afterEach(() => vi.unstubAllGlobals());

describe("analytics client", () => {
  it.each([
    ["no token", ""],
    ["a token of the wrong shape", "ABCDEF"],
    ["upper-case hex", "0123456789ABCDEF0123456789ABCDEF"],
  ])("sends nothing with %s", (_n, token) => {
    const fetch = vi.fn();
    vi.stubGlobal("fetch", fetch);
    expect(initAnalytics(token, options)).toBeNull();
    expect(fetch).not.toHaveBeenCalled();
  });

  it("posts one event with the token to the capture address", () => {
    const fetch = vi.fn(() => Promise.resolve(new Response()));
    vi.stubGlobal("fetch", fetch);
    const client = initAnalytics("0123456789abcdef0123456789abcdef", options);
    client!.capture("app_opened");
    expect(fetch).toHaveBeenCalledTimes(1);
    const [url, init] = fetch.mock.calls[0] as unknown as [URL, RequestInit];
    expect(String(url)).toBe("https://analytics.example/capture/");
    expect(JSON.parse(String(init.body))).toMatchObject({ api_key: "0123456789abcdef0123456789abcdef", event: "app_opened", properties: {} });
  });

  it("refuses a host that is not https", () => {
    expect(() => initAnalytics("0123456789abcdef0123456789abcdef", { ...options, apiHost: "http://analytics.example" })).toThrow();
  });
});
