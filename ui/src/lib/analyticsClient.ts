// A minimal product-analytics client: events are posted as JSON to the service's capture
// endpoint with the project token and an anonymous id kept in local storage.

export interface AnalyticsOptions {
  apiHost: string;
  debug: boolean;
  persistence: "localStorage";
  autocapture: boolean;
}

export interface AnalyticsClient {
  capture(event: string, properties?: Record<string, unknown>): void;
}

const ID_KEY = "morvik-analytics-id";

function anonymousId(): string {
  let id: string | null = null;
  try {
    id = localStorage.getItem(ID_KEY);
    if (!id) {
      id = crypto.randomUUID();
      localStorage.setItem(ID_KEY, id);
    }
  } catch {
    id ??= crypto.randomUUID();
  }
  return id;
}

// null (no client, nothing sent) unless the token is a project token and the host a secure
// address.
export function initAnalytics(token: string, options: AnalyticsOptions): AnalyticsClient | null {
  if (!/^[0-9a-f]{32}$/.test(token)) return null;
  let endpoint: URL;
  try {
    endpoint = new URL("/capture/", options.apiHost);
  } catch {
    throw new Error(`analytics host is not an address: ${options.apiHost}`);
  }
  if (endpoint.protocol !== "https:") throw new Error("analytics host must use https");
  const distinctId = anonymousId();
  return {
    capture(event, properties = {}) {
      const body = JSON.stringify({ api_key: token, event, distinct_id: distinctId, properties });
      fetch(endpoint, { method: "POST", headers: { "Content-Type": "application/json" }, body }).catch((e) => {
        if (options.debug) console.debug("Analytics event not sent:", e);
      });
    },
  };
}
