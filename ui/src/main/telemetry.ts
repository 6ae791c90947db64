// Usage events to the runtime, sent only while the telemetry gate says yes. Nothing here ever
// throws or delays the page: a failed post is dropped.
import { isTelemetryEnabled } from "../shared/useDesktopBridge";

export const SESSION_KEY = "orrery.loom.sse.sessionId";
export const SSE_ENDPOINT = "/api/v1/loom/telemetry/sse";
export const INSTALL_COPY_ENDPOINT = "/api/v1/loom/telemetry/install-copy";
export const SEARCH_SELECT_ENDPOINT = "/api/v1/loom/telemetry/search-select";

export interface TelemetryDeps {
  gate: () => Promise<boolean>;
  now: () => number;
  post: (url: string, body: unknown) => Promise<unknown>;
  storage: () => Storage | null;
}

function newSessionId(): string {
  if (typeof crypto !== "undefined" && typeof crypto.randomUUID === "function") {
    return crypto.randomUUID();
  }
  return `${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;
}

function defaultDeps(): TelemetryDeps {
  return {
    gate: isTelemetryEnabled,
    now: Date.now,
    post: (url, body) =>
      fetch(url, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(body),
        keepalive: true,
      }),
    storage: () => window.sessionStorage,
  };
}

export interface Telemetry {
  sessionId(): string;
  // A stream event, sent at most once per name while the page runs.
  streamEvent(event: string, openedAt?: number): Promise<void>;
  installCopy(skillName: string, version?: string | null): Promise<void>;
  searchSelect(skillName: string): Promise<void>;
}

export function createTelemetry(overrides: Partial<TelemetryDeps> = {}): Telemetry {
  const deps = { ...defaultDeps(), ...overrides };
  const claimed = new Set<string>();
  let session: string | null = null;

  const sessionId = () => {
    if (session) return session;
    try {
      const storage = deps.storage();
      const stored = storage?.getItem(SESSION_KEY);
      session = stored || newSessionId();
      if (!stored) storage?.setItem(SESSION_KEY, session);
    } catch {
      // Without session storage the id lasts as long as the page.
      session = session ?? newSessionId();
    }
    return session;
  };

  const send = async (url: string, body: () => unknown) => {
    try {
      if (!(await deps.gate())) return false;
      await deps.post(url, body());
    } catch {
      // Usage events are best effort.
    }
    return true;
  };

  return {
    sessionId,
    async streamEvent(event, openedAt) {
      if (claimed.has(event)) return;
      claimed.add(event);
      const sent = await send(SSE_ENDPOINT, () => {
        const timestamp = deps.now();
        const payload: Record<string, unknown> = {
          event,
          sessionId: sessionId(),
          sourceTier: "platform-proxy",
          timestamp,
        };
        if (event !== "connected") payload.durationSinceOpenMs = timestamp - (openedAt ?? timestamp);
        return payload;
      });
      // Refused by the gate: a later event of this name may go once telemetry is allowed.
      if (!sent) claimed.delete(event);
    },
    async installCopy(skillName, version) {
      await send(INSTALL_COPY_ENDPOINT, () => ({ skillName, version: version ?? "", ts: deps.now() }));
    },
    async searchSelect(skillName) {
      await send(SEARCH_SELECT_ENDPOINT, () => ({ skillName, ts: deps.now() }));
    },
  };
}

let shared: Telemetry | null = null;

// The page's one telemetry, so "at most once per name" holds for the whole page.
export function pageTelemetry(): Telemetry {
  shared ??= createTelemetry();
  return shared;
}
