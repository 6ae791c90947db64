import { act, cleanup, render, renderHook, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { deferred } from "../lifecycle/testing";
import { installDesktop, removeDesktop, settingsStore } from "../shared/testing";
import { createDesktopBridge } from "../shared/useDesktopBridge";
import { ACCOUNT_REFRESH_EVENT, loadAccountSummary } from "./account";
import { MainPage } from "./MainPage";
import { findRuntimeToken, installTokenFetch, isApiRequest, resetTokenCache, skillsStreamUrl } from "./token";
import { RECHECK_MIN_AGE_MS, isOffered, updateStatusText, useAppUpdater, type UpdaterState } from "./updater";

const originalFetch = window.fetch;

function putTokenElement(text: string) {
  const element = document.createElement("script");
  element.id = "__orrery_loom_token__";
  element.type = "application/json";
  element.textContent = text;
  document.body.appendChild(element);
}

beforeEach(() => {
  removeDesktop();
  resetTokenCache();
  document.getElementById("__orrery_loom_token__")?.remove();
  vi.spyOn(console, "warn").mockImplementation(() => {});
});

afterEach(() => {
  cleanup();
  removeDesktop();
  window.fetch = originalFetch;
});

describe("runtime token", () => {
  it("takes the element's token and never asks the shell", async () => {
    putTokenElement(JSON.stringify({ token: "tok-1" }));
    const loom = installDesktop({ get_loom_token: () => "tok-2" });
    expect(await findRuntimeToken()).toBe("tok-1");
    expect(loom.calls).toEqual([]);
  });

  it("asks the shell once for concurrent askers and keeps the answer", async () => {
    putTokenElement("{broken");
    const reply = deferred<unknown>();
    const loom = installDesktop({ get_loom_token: () => reply.promise });
    const both = Promise.all([findRuntimeToken(), findRuntimeToken()]);
    await waitFor(() => expect(loom.calls).toHaveLength(1));
    reply.resolve("tok-3");
    expect(await both).toEqual(["tok-3", "tok-3"]);
    expect(await findRuntimeToken()).toBe("tok-3");
    expect(loom.calls).toHaveLength(1);
  });

  it.each([
    ["a refusal", () => Promise.reject("Command get_loom_token not allowed by ACL")],
    ["an empty answer", () => ""],
    ["a number", () => 5],
  ])("counts %s as none and asks again next time", async (_name, answer) => {
    const loom = installDesktop({ get_loom_token: answer });
    expect(await findRuntimeToken()).toBeNull();
    expect(await findRuntimeToken()).toBeNull();
    expect(loom.calls).toHaveLength(2);
  });

  it.each([
    ["/api/skills", true],
    ["http://localhost:3000/api/skills", true],
    ["/apis", false],
    ["/api", false],
    ["http://other.example/api/skills", false],
  ])("%s is an api request: %s", (url, expected) => {
    expect(isApiRequest(url, "http://localhost:3000")).toBe(expected);
  });

  it("adds the header to the page's api requests only", async () => {
    putTokenElement(JSON.stringify({ token: "tok-9" }));
    const seen: Array<[string, string | null]> = [];
    window.fetch = vi.fn(async (input: RequestInfo | URL, init?: RequestInit) => {
      seen.push([String(input), new Headers(init?.headers).get("X-Loom-Token")]);
      return new Response("{}");
    }) as typeof fetch;
    expect(installTokenFetch()).toBe(true);
    expect(installTokenFetch()).toBe(false);
    await fetch("/api/skills", { headers: { Accept: "application/json" } });
    await fetch("/apis");
    await fetch("https://github.com/api/x");
    expect(seen).toEqual([
      ["/api/skills", "tok-9"],
      ["/apis", null],
      ["https://github.com/api/x", null],
    ]);
  });

  it("leaves fetch alone without a way to know the token", () => {
    expect(installTokenFetch()).toBe(false);
    expect(window.fetch).toBe(originalFetch);
  });

  it("puts a known token into the skills stream address only", async () => {
    expect(skillsStreamUrl(["a", "b"])).toBe("/api/v1/skills/stream?skills=a,b");
    putTokenElement(JSON.stringify({ token: "t k" }));
    expect(skillsStreamUrl(["a"])).toBe("/api/v1/skills/stream?skills=a&loomToken=t%20k");
  });
});

describe("account summary", () => {
  it("is the signed-out default when the command is refused, with a warning naming it", async () => {
    const warn = vi.spyOn(console, "warn");
    installDesktop({});
    expect(await loadAccountSummary()).toEqual({ signedIn: false, login: null, avatarUrl: null, tier: "free" });
    expect(warn).toHaveBeenCalledWith("account_get_user_summary failed:", "Command account_get_user_summary not found");
  });

  it("shows the answer and reloads on the refresh event", async () => {
    const answers = [
      { signedIn: false, login: null, avatarUrl: null, tier: "free" },
      { signedIn: true, login: "ana", avatarUrl: "https://a/ana.png", tier: "pro" },
    ];
    const loom = installDesktop({
      account_get_user_summary: () => answers.shift(),
      account_get_platform_url: () => "https://platform",
      get_app_metadata: () => ({ version: "1.0.68" }),
      ...settingsStore({ updates: { auto_check: false } }).answers,
    });
    render(<MainPage />);
    await waitFor(() => expect(screen.getByTestId("account").textContent).toBe("Signed outfree"));
    act(() => void window.dispatchEvent(new Event(ACCOUNT_REFRESH_EVENT)));
    await waitFor(() => expect(screen.getByTestId("account").textContent).toBe("anapro"));
    expect(loom.commands()).toContain("account_get_platform_url");
  });
});

describe("updates", () => {
  const base: UpdaterState = {
    offered: null,
    phase: "idle",
    progress: { bytes: 0, total: null },
    error: null,
    currentVersion: "1.0.68",
    managedNotice: null,
  };

  it.each([
    [{ phase: "installing", progress: { bytes: 1000, total: 3000 } }, "Installing… 33%"],
    [{ phase: "installing", progress: { bytes: 1000, total: 0 } }, "Installing…"],
    [{ phase: "installing", progress: { bytes: 5000, total: 3000 } }, "Installing… 100%"],
    [{ phase: "ready" }, "Restart to update"],
    [{ phase: "restarting" }, "Restarting…"],
    [{ phase: "error", error: "boom" }, "Update failed: boom"],
    [{ phase: "error", error: "" }, "Update failed"],
    [{ offered: { available: true, latestVersion: "2" } }, "Update available"],
    [{ managedNotice: "From the package manager.", phase: "error", error: "x" }, "From the package manager."],
    [{}, null],
  ])("%j reads %j", (change, text) => {
    expect(updateStatusText({ ...base, ...(change as Partial<UpdaterState>) })).toBe(text);
  });

  it("does not offer a skipped or snoozed version; an invalid snooze time does not snooze", () => {
    const now = Date.parse("2026-03-01T12:00:00Z");
    const result = { available: true, latestVersion: "1.1.0" };
    const settings = (updates: object) =>
      ({ updates: { skippedVersion: null, snoozedUntil: null, ...updates } }) as never;
    expect(isOffered(result, settings({}), now)).toBe(true);
    expect(isOffered(result, settings({ skippedVersion: "1.1.0" }), now)).toBe(false);
    expect(isOffered(result, settings({ skippedVersion: "v1.1.0" }), now)).toBe(true);
    expect(isOffered(result, settings({ snoozedUntil: "2026-03-02T00:00:00.000Z" }), now)).toBe(false);
    expect(isOffered(result, settings({ snoozedUntil: "2026-02-28T00:00:00.000Z" }), now)).toBe(true);
    expect(isOffered(result, settings({ snoozedUntil: "soon" }), now)).toBe(true);
    expect(isOffered({ available: true }, settings({}), now)).toBe(false);
  });

  function mount(answers: Record<string, (args?: Record<string, unknown>) => unknown>, clock = { now: 0 }) {
    const loom = installDesktop({ get_app_metadata: () => ({ version: "1.0.68" }), ...answers });
    const bridge = createDesktopBridge("desktop");
    const hook = renderHook(() => useAppUpdater(bridge, () => clock.now));
    return { loom, hook, clock };
  }

  it("checks at start and skips focus rechecks within half an hour", async () => {
    const store = settingsStore();
    const { loom, hook, clock } = mount({
      ...store.answers,
      check_for_updates: () => ({ available: true, version: "1.1.0", notes: null }),
    });
    await waitFor(() => expect(hook.result.current.offered?.latestVersion).toBe("1.1.0"));
    const checks = () => loom.commands().filter((c) => c === "check_for_updates").length;
    expect(checks()).toBe(1);
    clock.now = RECHECK_MIN_AGE_MS - 1;
    act(() => void window.dispatchEvent(new Event("focus")));
    act(() => void window.dispatchEvent(new Event("focus")));
    expect(checks()).toBe(1);
    clock.now = RECHECK_MIN_AGE_MS;
    act(() => void window.dispatchEvent(new Event("focus")));
    await waitFor(() => expect(checks()).toBe(2));
  });

  it("does not check at start when automatic checks are off, but follows events", async () => {
    const { loom, hook } = mount({ ...settingsStore({ updates: { auto_check: false } }).answers });
    await waitFor(() => expect(loom.listenerCount("updater://error")).toBe(1));
    await waitFor(() => expect(loom.commands().filter((c) => c === "get_settings")).toHaveLength(1));
    expect(loom.commands()).not.toContain("check_for_updates");

    act(() => loom.emit("updater://check-result", { available: false, version: "9", notes: null }));
    expect(hook.result.current.offered).toBeNull();
    act(() => loom.emit("updater://available", { available: true, version: "1.2.0", notes: "n" }));
    expect(hook.result.current.offered).toMatchObject({ latestVersion: "1.2.0", releaseNotes: "n" });
    act(() => loom.emit("updater://restart-required", { version: "1.3.0", notes: null }));
    expect(hook.result.current.phase).toBe("ready");
    expect(hook.result.current.offered?.latestVersion).toBe("1.2.0");
    act(() => loom.emit("updater://error", null));
    expect(hook.result.current).toMatchObject({ phase: "error", error: "Update failed." });
  });

  it("installs with progress, then restarts; a refused restart is an error", async () => {
    const install = deferred<unknown>();
    const { loom, hook } = mount({
      ...settingsStore({ updates: { auto_check: false } }).answers,
      download_and_install_update: () => install.promise,
    });
    await waitFor(() => expect(loom.listenerCount("updater://error")).toBe(1));
    let done!: Promise<void>;
    act(() => void (done = hook.result.current.installAndRestart()));
    await waitFor(() => expect(loom.listenerCount("updater://progress")).toBe(1));
    act(() => loom.emit("updater://progress", { bytes: 500, total: 1000 }));
    expect(updateStatusText(hook.result.current)).toBe("Installing… 50%");
    await act(async () => {
      install.resolve(null);
      await done;
    });
    expect(loom.commands()).toContain("restart_app");
    expect(hook.result.current).toMatchObject({ phase: "error", error: "Command restart_app not found" });
  });

  it("stays ready to restart when a later check runs", async () => {
    const { loom, hook, clock } = mount({
      ...settingsStore().answers,
      check_for_updates: () => ({ available: true, version: "1.1.0", notes: null }),
    });
    await waitFor(() => expect(hook.result.current.offered?.latestVersion).toBe("1.1.0"));
    act(() => loom.emit("updater://restart-required", { version: "1.1.0", notes: null }));
    clock.now = RECHECK_MIN_AGE_MS;
    act(() => void window.dispatchEvent(new Event("focus")));
    await waitFor(() => expect(loom.commands().filter((c) => c === "check_for_updates")).toHaveLength(2));
    await act(async () => {});
    expect(hook.result.current.phase).toBe("ready");
    expect(updateStatusText(hook.result.current)).toBe("Restart to update");
  });

  it("leaves a packaged install's updates to its package manager: no check, no listening", async () => {
    const notice = "Updates of this install come from the package manager.";
    const { loom, hook, clock } = mount({
      ...settingsStore().answers,
      get_app_metadata: () => ({ version: "1.0.68", build: "", commit: "", updateNotice: notice }),
      check_for_updates: () => ({ available: true, version: "1.1.0", notes: null }),
    });
    await waitFor(() => expect(hook.result.current.managedNotice).toBe(notice));
    expect(updateStatusText(hook.result.current)).toBe(notice);
    clock.now = RECHECK_MIN_AGE_MS * 10;
    act(() => void window.dispatchEvent(new Event("focus")));
    await act(async () => hook.result.current.check());
    expect(loom.commands()).not.toContain("check_for_updates");
    expect(loom.listenerCount("updater://available")).toBe(0);
    expect(hook.result.current.offered).toBeNull();
  });

  it("is an error with the refusal's text when the check is refused", async () => {
    const { hook } = mount({ ...settingsStore().answers });
    await waitFor(() => expect(hook.result.current.phase).toBe("error"));
    expect(hook.result.current.error).toBe("Command check_for_updates not found");
  });

  it("stays quiet outside the shell", async () => {
    const fetch = vi.fn();
    window.fetch = fetch as never;
    const { result } = renderHook(() => useAppUpdater(createDesktopBridge("browser")));
    await act(async () => result.current.check());
    expect(result.current.phase).toBe("idle");
    expect(fetch).not.toHaveBeenCalled();
  });
});
