// The runtime's access token: from the element the runtime puts into its pages, else asked of the
// shell. It goes with every "/api/" request of the page's own origin.

const TOKEN_ELEMENT_ID = "__orrery_loom_token__";

let cached: string | null = null;
let pending: Promise<string | null> | null = null;

export function resetTokenCache(): void {
  cached = null;
  pending = null;
}

function hasIpc(): boolean {
  return typeof window !== "undefined" && typeof window.__LOOM_IPC__?.invoke === "function";
}

export function tokenFromElement(): string | null {
  const element = typeof document === "undefined" ? null : document.getElementById(TOKEN_ELEMENT_ID);
  if (!element) return null;
  try {
    const parsed = JSON.parse(element.textContent ?? "") as { token?: unknown };
    return typeof parsed?.token === "string" && parsed.token !== "" ? parsed.token : null;
  } catch {
    return null;
  }
}

// The token known without asking the shell.
export function knownToken(): string | null {
  if (cached) return cached;
  const fromElement = tokenFromElement();
  if (fromElement) cached = fromElement;
  return cached;
}

async function askShell(): Promise<string | null> {
  const ipc = window.__LOOM_IPC__;
  try {
    const reply = await ipc!.invoke!("get_loom_token");
    return typeof reply === "string" && reply !== "" ? reply : null;
  } catch {
    return null;
  }
}

// First success wins and is kept; concurrent askers share one call; a failure is asked again later.
export async function findRuntimeToken(): Promise<string | null> {
  const known = knownToken();
  if (known) return known;
  if (!hasIpc()) return null;
  if (!pending) {
    pending = askShell().then((token) => {
      pending = null;
      if (token) cached = token;
      return token;
    });
  }
  return pending;
}

export function isApiRequest(url: string, origin: string): boolean {
  return url.startsWith("/api/") || url.startsWith(`${origin}/api/`);
}

function requestUrl(input: RequestInfo | URL): string {
  if (typeof input === "string") return input;
  if (input instanceof URL) return input.href;
  return input.url;
}

const WRAPPED = Symbol.for("orrery.loomTokenFetch");

// Wraps the window's fetch once, when there is a way to know the token at all.
export function installTokenFetch(): boolean {
  if (typeof window === "undefined" || typeof window.fetch !== "function") return false;
  if (!tokenFromElement() && !hasIpc()) return false;
  const current = window.fetch as typeof fetch & { [WRAPPED]?: boolean };
  if (current[WRAPPED]) return false;
  const original = current.bind(window);
  const wrapped = (async (input: RequestInfo | URL, init?: RequestInit) => {
    if (!isApiRequest(requestUrl(input), window.location.origin)) return original(input, init);
    const token = await findRuntimeToken();
    if (!token) return original(input, init);
    const headers = new Headers(init?.headers ?? (input instanceof Request ? input.headers : undefined));
    headers.set("X-Loom-Token", token);
    return original(input, { ...init, headers });
  }) as typeof fetch & { [WRAPPED]?: boolean };
  wrapped[WRAPPED] = true;
  window.fetch = wrapped;
  return true;
}

// Event streams cannot carry headers: the token goes into the query when it is already known.
export function skillsStreamUrl(skills: string[]): string {
  const token = knownToken();
  const base = `/api/v1/skills/stream?skills=${skills.join(",")}`;
  return token ? `${base}&loomToken=${encodeURIComponent(token)}` : base;
}
