import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installDesktop, removeDesktop, settingsStore } from "../shared/testing";
import { createDesktopBridge } from "../shared/useDesktopBridge";
import { MainPage } from "./MainPage";
import { ProjectFolder } from "./ProjectFolder";
import { Quota } from "./Quota";
import { SignIn } from "./SignIn";

const originalFetch = window.fetch;
const originalEventSource = globalThis.EventSource;

type Route = (init?: RequestInit) => Response | Promise<Response>;

// The runtime's HTTP interface as the page reaches it: answers by path, records every request.
function runtimeRoutes(routes: Record<string, Route>) {
  const requests: Array<{ path: string; init?: RequestInit }> = [];
  window.fetch = vi.fn(async (input: RequestInfo | URL, init?: RequestInit) => {
    const url = new URL(String(input), window.location.origin);
    const path = url.pathname + url.search;
    requests.push({ path, init });
    const route = routes[path] ?? routes[url.pathname];
    return route ? route(init) : new Response("not here", { status: 404 });
  }) as typeof fetch;
  return requests;
}

const json = (value: unknown, status = 200) =>
  new Response(JSON.stringify(value), { status, headers: { "Content-Type": "application/json" } });

class FakeEventSource extends EventTarget {
  static last: FakeEventSource | null = null;
  constructor(public url: string) {
    super();
    FakeEventSource.last = this;
  }
  close() {}
}

beforeEach(() => {
  removeDesktop();
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  removeDesktop();
  window.fetch = originalFetch;
  globalThis.EventSource = originalEventSource;
  delete window.__orreryOauthState;
});

describe("open project folder", () => {
  it("asks the dialog plugin for one folder and opens the chosen project", async () => {
    const loom = installDesktop({ "dialog.open": () => "/home/ana/skills" });
    const requests = runtimeRoutes({ "/api/workspace/active": () => json({ path: "/home/ana/skills" }) });
    render(<ProjectFolder bridge={createDesktopBridge("desktop")} />);
    fireEvent.click(screen.getByRole("button", { name: "Open project folder" }));
    await waitFor(() => expect(screen.getByTestId("project").textContent).toBe("/home/ana/skills"));
    expect(loom.calls).toEqual([
      { command: "dialog.open", args: { directory: true, multiple: false, title: "Open project folder" } },
    ]);
    expect(requests.map((r) => [r.path, r.init?.method, r.init?.body])).toEqual([
      ["/api/workspace/active", "POST", JSON.stringify({ path: "/home/ana/skills" })],
    ]);
    expect(screen.queryByRole("textbox")).toBeNull();
  });

  it.each([
    ["a cancelled dialog", () => null, null],
    ["a failing dialog", () => Promise.reject("no display"), "The folder dialog failed: no display"],
  ])("after %s nothing opens", async (_name, answer, error) => {
    installDesktop({ "dialog.open": answer });
    const requests = runtimeRoutes({});
    render(<ProjectFolder bridge={createDesktopBridge("desktop")} />);
    fireEvent.click(screen.getByRole("button", { name: "Open project folder" }));
    if (error) expect((await screen.findByRole("alert")).textContent).toBe(error);
    else await act(async () => {});
    expect(screen.getByTestId("project").textContent).toBe("No project open");
    expect(requests).toEqual([]);
  });

  it("shows the runtime's refusal", async () => {
    installDesktop({ "dialog.open": () => "/x" });
    runtimeRoutes({ "/api/workspace/active": () => json({ error: "no" }, 400) });
    render(<ProjectFolder bridge={createDesktopBridge("desktop")} />);
    fireEvent.click(screen.getByRole("button", { name: "Open project folder" }));
    expect((await screen.findByRole("alert")).textContent).toBe("Could not open /x: the runtime answered HTTP 400");
  });

  it("takes a typed path in a browser", async () => {
    const requests = runtimeRoutes({ "/api/workspace/active": () => json({}) });
    render(<ProjectFolder bridge={createDesktopBridge("browser")} />);
    expect(screen.queryByRole("button", { name: "Open project folder" })).toBeNull();
    fireEvent.change(screen.getByRole("textbox", { name: "Project folder path" }), {
      target: { value: "  /srv/skills  " },
    });
    fireEvent.click(screen.getByRole("button", { name: "Open" }));
    await waitFor(() => expect(screen.getByTestId("project").textContent).toBe("/srv/skills"));
    expect(requests.map((r) => r.init?.body)).toEqual([JSON.stringify({ path: "/srv/skills" })]);
  });
});

describe("GitHub sign-in", () => {
  function signInRoutes(statuses: unknown[]) {
    const expiresAt = Date.now() + 600_000;
    return runtimeRoutes({
      "/api/auth/me": () => json({ signedIn: false }),
      "/api/oauth/github/start": () =>
        json({ state: "WXYZ-1234", authUrl: "https://github.com/login/device", expiresAt }),
      "/api/oauth/github/status": () => json(statuses.length > 1 ? statuses.shift() : statuses[0]),
    });
  }

  it("shows the code, opens the verification page through the link opener, and polls until granted", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const loom = installDesktop({ open_external_url: () => null });
    const requests = signInRoutes([
      { status: "pending" },
      { status: "ready", user: { login: "octo", avatar_url: "https://a.example/o.png" } },
    ]);
    const refreshed = vi.fn();
    window.addEventListener("loom:account-summary-refresh", refreshed);
    render(<SignIn bridge={createDesktopBridge("desktop")} />);
    fireEvent.click(await screen.findByRole("button", { name: "Sign in with GitHub" }));
    expect((await screen.findByTestId("device-code")).textContent).toBe("WXYZ-1234");
    expect(loom.calls).toEqual([
      { command: "open_external_url", args: { url: "https://github.com/login/device" } },
    ]);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(4_100);
    });
    expect((await screen.findByTestId("github-user")).textContent).toBe("Signed in as octo");
    expect(requests.filter((r) => r.path.startsWith("/api/oauth/github/status")).map((r) => r.path)).toEqual([
      "/api/oauth/github/status?state=WXYZ-1234",
      "/api/oauth/github/status?state=WXYZ-1234",
    ]);
    expect(refreshed).toHaveBeenCalledTimes(1);
    window.removeEventListener("loom:account-summary-refresh", refreshed);
  });

  it.each([
    [{ status: "expired" }, "The sign-in code expired. Try again."],
    [{ status: "error", error: "access_denied" }, "Sign-in failed: access_denied"],
  ])("ends the flow on %j", async (answer, note) => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    installDesktop({ open_external_url: () => null });
    signInRoutes([answer]);
    render(<SignIn bridge={createDesktopBridge("desktop")} />);
    fireEvent.click(await screen.findByRole("button", { name: "Sign in with GitHub" }));
    await screen.findByTestId("device-code");
    await act(async () => {
      await vi.advanceTimersByTimeAsync(2_100);
    });
    expect((await screen.findByRole("alert")).textContent).toBe(note);
    expect(screen.getByRole("button", { name: "Sign in with GitHub" })).toBeTruthy();
  });

  it("shows the start's failure", async () => {
    runtimeRoutes({
      "/api/auth/me": () => json({ signedIn: false }),
      "/api/oauth/github/start": () => new Response("down for maintenance", { status: 503 }),
    });
    render(<SignIn bridge={createDesktopBridge("browser")} />);
    fireEvent.click(await screen.findByRole("button", { name: "Sign in with GitHub" }));
    expect((await screen.findByRole("alert")).textContent).toBe(
      "Sign-in failed: OAuth start failed: HTTP 503: down for maintenance",
    );
  });

  it("shows the signed-in user and signs out", async () => {
    const requests = runtimeRoutes({
      "/api/auth/me": () => json({ signedIn: true, user: { login: "octo" } }),
      "/api/auth/sign-out": () => json({}),
    });
    render(<SignIn bridge={createDesktopBridge("browser")} />);
    expect((await screen.findByTestId("github-user")).textContent).toBe("Signed in as octo");
    fireEvent.click(screen.getByRole("button", { name: "Sign out" }));
    await screen.findByRole("button", { name: "Sign in with GitHub" });
    expect(requests.map((r) => [r.path, r.init?.method])).toContainEqual(["/api/auth/sign-out", "POST"]);
  });
});

describe("quota figures", () => {
  const status = (skillCount: number, skillLimit: number | null) => ({
    cache: {
      response: { tier: "pro", skillCount, skillLimit, lastSyncedAt: null, gracePeriodDaysRemaining: 0, serverNow: "" },
      local_at_sync: "2026-12-14T10:00:00.000Z",
      clock_skew_ms: 0,
    },
    localSkillCount: 4,
    isFresh: true,
    daysRemaining: 0,
  });

  it("shows the plan, the platform's count and limit and the local count, and follows updates", async () => {
    let answer = status(3, 10);
    const store = settingsStore({ privacy: { telemetry_enabled: true } });
    const loom = installDesktop({
      ...store.answers,
      quota_get: () => answer,
      quota_report_count: () => null,
    });
    render(<Quota bridge={createDesktopBridge("desktop")} />);
    await waitFor(() => expect(screen.getByTestId("quota").textContent).toBe("PlanProPublished3 of 10 skillsLocal4 on this computer"));
    await waitFor(() => expect(loom.listenerCount("quota://updated")).toBe(1));
    answer = status(5, null);
    loom.emit("quota://updated", answer.cache);
    await waitFor(() => expect(screen.getByTestId("quota").textContent).toContain("5 of unlimited skills"));
    expect(loom.calls.filter((c) => c.command === "quota_report_count")).toEqual([
      { command: "quota_report_count", args: { skillCount: 4 } },
    ]);
  });

  it("reports no count while telemetry is off", async () => {
    const loom = installDesktop({ ...settingsStore().answers, quota_get: () => status(1, 2) });
    render(<Quota bridge={createDesktopBridge("desktop")} />);
    await waitFor(() => expect(screen.getByTestId("quota").textContent).toContain("1 of 2 skills"));
    await act(async () => {});
    expect(loom.commands()).not.toContain("quota_report_count");
  });

  it("says so when the figures cannot be read", async () => {
    installDesktop({});
    render(<Quota bridge={createDesktopBridge("desktop")} />);
    await waitFor(() => expect(screen.getByTestId("quota").textContent).toBe("Usage figures are not available here."));
  });
});

describe("the main page and the notification plugin", () => {
  it("shows a rejected submission and opens its page through the link opener when clicked", async () => {
    globalThis.EventSource = FakeEventSource as unknown as typeof EventSource;
    runtimeRoutes({ "/api/auth/me": () => json({ signedIn: false }) });
    const loom = installDesktop({
      ...settingsStore({ updates: { auto_check: false } }).answers,
      get_app_metadata: () => ({ version: "1.0.68" }),
      "notification.is_permission_granted": () => true,
      "notification.notify": () => 41,
      open_external_url: () => null,
    });
    render(<MainPage />);
    const source = FakeEventSource.last!;
    expect(source.url).toBe("/api/v1/submissions/stream?mine=1");
    act(() => {
      source.dispatchEvent(new MessageEvent("submission", { data: '{"id":"sub-9","state":"REJECTED","skillName":"pdf"}' }));
    });
    await waitFor(() => expect(loom.commands()).toContain("notification.notify"));
    expect(loom.calls.find((c) => c.command === "notification.notify")?.args).toEqual({
      title: "Zezud rejected",
      body: "pdf was not accepted. Click to see why.",
      clickable: true,
    });
    await waitFor(() => expect(loom.listenerCount("notification://action")).toBe(1));
    loom.emit("notification://action", { id: 41, action: "default" });
    await waitFor(() =>
      expect(loom.calls.filter((c) => c.command === "open_external_url")).toEqual([
        { command: "open_external_url", args: { url: "https://platform.quellcraft.com/submissions/sub-9" } },
      ]),
    );
  });
});
