import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installDesktop, removeDesktop, settingsStore } from "../shared/testing";
import { INSTALL_COPY_ENDPOINT, SEARCH_SELECT_ENDPOINT, SESSION_KEY, SSE_ENDPOINT, createTelemetry } from "./telemetry";

interface Post {
  url: string;
  init: RequestInit;
  body: Record<string, unknown>;
}

const originalFetch = window.fetch;

// Records what goes out over the window's fetch, as the default telemetry sends it.
function recordPosts(): Post[] {
  const posts: Post[] = [];
  window.fetch = vi.fn(async (input: RequestInfo | URL, init?: RequestInit) => {
    posts.push({ url: String(input), init: init ?? {}, body: JSON.parse(String(init?.body)) });
    return new Response(null, { status: 204 });
  }) as typeof fetch;
  return posts;
}

function setQuery(search: string) {
  window.history.replaceState(null, "", `/${search}`);
}

beforeEach(() => {
  removeDesktop();
  window.sessionStorage.clear();
  setQuery("");
});

afterEach(() => {
  removeDesktop();
  window.fetch = originalFetch;
  setQuery("");
});

describe("the telemetry gate as the page meets it", () => {
  it.each([
    ["telemetry allowed", true, "", 1],
    ["the query switching it off", true, "?disableTelemetry=1", 0],
    ["a query of another value", true, "?disableTelemetry=0", 1],
    ["telemetry off in the settings", false, "", 0],
  ])("with %s, 'connected' is posted %i time(s)", async (_name, enabled, query, expected) => {
    const store = settingsStore({ privacy: { telemetry_enabled: enabled } });
    installDesktop(store.answers);
    setQuery(query);
    const posts = recordPosts();
    const telemetry = createTelemetry();
    await telemetry.streamEvent("connected");
    await telemetry.streamEvent("connected");
    expect(posts).toHaveLength(expected);
  });

  it("sends nothing when the settings cannot be read", async () => {
    installDesktop({});
    const posts = recordPosts();
    await createTelemetry().streamEvent("connected");
    expect(posts).toEqual([]);
  });

  it("posts JSON with keep-alive to the stream endpoint", async () => {
    installDesktop(settingsStore({ privacy: { telemetry_enabled: true } }).answers);
    const posts = recordPosts();
    await createTelemetry({ now: () => 1_000 }).streamEvent("connected");
    expect(posts).toHaveLength(1);
    expect(posts[0].url).toBe(SSE_ENDPOINT);
    expect(posts[0].init.method).toBe("POST");
    expect(posts[0].init.keepalive).toBe(true);
    expect(new Headers(posts[0].init.headers).get("Content-Type")).toBe("application/json");
    expect(posts[0].body).toEqual({
      event: "connected",
      sessionId: window.sessionStorage.getItem(SESSION_KEY),
      sourceTier: "platform-proxy",
      timestamp: 1_000,
    });
  });
});

describe("telemetry events", () => {
  function setup(gate: () => Promise<boolean> = async () => true) {
    const sent: Array<{ url: string; body: Record<string, unknown> }> = [];
    let clock = 5_000;
    const telemetry = createTelemetry({
      gate,
      now: () => clock,
      post: async (url, body) => {
        sent.push({ url, body: body as Record<string, unknown> });
      },
    });
    return { telemetry, sent, advance: (ms: number) => (clock += ms) };
  }

  it("sends each stream event name once, with the time since the stream opened after 'connected'", async () => {
    const { telemetry, sent, advance } = setup();
    await telemetry.streamEvent("connected");
    advance(250);
    await telemetry.streamEvent("first-event", 5_000);
    await telemetry.streamEvent("first-event", 5_000);
    await telemetry.streamEvent("connected");
    expect(sent.map((s) => s.body)).toEqual([
      { event: "connected", sessionId: expect.any(String), sourceTier: "platform-proxy", timestamp: 5_000 },
      {
        event: "first-event",
        sessionId: sent[0].body.sessionId,
        sourceTier: "platform-proxy",
        timestamp: 5_250,
        durationSinceOpenMs: 250,
      },
    ]);
  });

  it("claims a name only when it was allowed to go", async () => {
    let allowed = false;
    const { telemetry, sent } = setup(async () => allowed);
    await telemetry.streamEvent("connected");
    expect(sent).toEqual([]);
    allowed = true;
    await telemetry.streamEvent("connected");
    await telemetry.streamEvent("connected");
    expect(sent).toHaveLength(1);
  });

  it("keeps the session id of the page's session storage, and makes one when none is stored", async () => {
    window.sessionStorage.setItem(SESSION_KEY, "kept-id");
    expect(createTelemetry().sessionId()).toBe("kept-id");
    window.sessionStorage.clear();
    const fresh = createTelemetry().sessionId();
    expect(fresh).not.toBe("");
    expect(window.sessionStorage.getItem(SESSION_KEY)).toBe(fresh);
    expect(createTelemetry().sessionId()).toBe(fresh);
  });

  it("still sends when session storage fails", async () => {
    const { sent } = setup();
    const telemetry = createTelemetry({
      gate: async () => true,
      storage: () => {
        throw new DOMException("denied", "SecurityError");
      },
      post: async (url, body) => void sent.push({ url, body: body as Record<string, unknown> }),
    });
    await telemetry.streamEvent("connected");
    expect(sent).toHaveLength(1);
    expect(sent[0].body.sessionId).toEqual(expect.any(String));
    expect(sent[0].body.sessionId).toBe(telemetry.sessionId());
  });

  it("sends install copies and search selections with their own shapes", async () => {
    const { telemetry, sent } = setup();
    await telemetry.installCopy("pdf-tools", "1.2.0");
    await telemetry.installCopy("pdf-tools", null);
    await telemetry.searchSelect("pdf-tools");
    expect(sent).toEqual([
      { url: INSTALL_COPY_ENDPOINT, body: { skillName: "pdf-tools", version: "1.2.0", ts: 5_000 } },
      { url: INSTALL_COPY_ENDPOINT, body: { skillName: "pdf-tools", version: "", ts: 5_000 } },
      { url: SEARCH_SELECT_ENDPOINT, body: { skillName: "pdf-tools", ts: 5_000 } },
    ]);
  });

  it("swallows a failing post", async () => {
    const telemetry = createTelemetry({
      gate: async () => true,
      post: async () => {
        throw new TypeError("Failed to fetch");
      },
    });
    await expect(telemetry.streamEvent("connected")).resolves.toBeUndefined();
    await expect(telemetry.searchSelect("x")).resolves.toBeUndefined();
  });
});
