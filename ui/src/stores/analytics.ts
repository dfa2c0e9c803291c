// The analytics start: one "app_opened" per start when the build carries a project token,
// nothing at all otherwise. The client is a separate script, loaded two seconds after start.
import type { AnalyticsClient } from "../lib/analyticsClient";

const token: string = import.meta.env.VITE_MORVIK_ANALYTICS_TOKEN ?? "";
const host: string = import.meta.env.VITE_MORVIK_ANALYTICS_HOST ?? "";

let client: Promise<AnalyticsClient | null> | null = null;

export function startAnalytics(): void {
  if (client) return;
  client = new Promise((resolve) => {
    setTimeout(() => {
      import("../lib/analyticsClient")
        .then((m) =>
          resolve(m.initAnalytics(token, { apiHost: host, debug: false, persistence: "localStorage", autocapture: false })),
        )
        .catch((e) => {
          console.error("Failed to load analytics:", e);
          resolve(null);
        });
    }, 2000);
  });
}

export function trackEvent(name: string, properties?: Record<string, unknown>): void {
  void client?.then((c) => c?.capture(name, properties));
}
