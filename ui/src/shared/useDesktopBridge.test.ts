import { act, renderHook, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installDesktop, removeDesktop, settingsStore } from "./testing";
import {
  BrowserModeError,
  DEFAULT_PREFERENCES,
  SHADOW_KEY,
  createDesktopBridge,
  isTelemetryEnabled,
  listenDesktopEvent,
  normalizeGithubUser,
  normalizeSettingsSnapshot,
  normalizeUpdateCheck,
  openUrlWithFallbacks,
  useDesktopBridge,
  usePreferencesSnapshot,
} from "./useDesktopBridge";

beforeEach(() => {
  removeDesktop();
  window.localStorage.clear();
  delete window.__orreryOauthState;
});

afterEach(() => {
  removeDesktop();
  vi.unstubAllGlobals();
});

describe("normalizeSettingsSnapshot", () => {
  it.each([
    ["snake-case true", { general: { launch_at_login: true } }, true],
    ["neither key", { general: {} }, false],
    ["no section", {}, false],
    ["camel-case wins", { general: { launchAtLogin: false, launch_at_login: true } }, false],
    ["null camel falls to snake", { general: { launchAtLogin: null, launch_at_login: true } }, true],
  ])("launchAtLogin from %s", (_name, input, expected) => {
    expect(normalizeSettingsSnapshot(input).general.launchAtLogin).toBe(expected);
  });

  it("reads the native reply and keeps given falsy values", () => {
    const snapshot = normalizeSettingsSnapshot({
      version: 1,
      general: { theme: "dark", default_project_folder: "" },
      updates: { auto_check: false, last_checked_at: "2026-01-01T00:00:00Z", skipped_version: "1.2.3" },
      privacy: { telemetry_enabled: true },
      advanced: { log_level: "debug" },
      loom: { lifecycleDefault: "run-alongside" },
      extra_member: 5,
    });
    expect(snapshot.general).toEqual({
      theme: "dark",
      language: "auto",
      defaultProjectFolder: "",
      launchAtLogin: false,
    });
    expect(snapshot.updates.autoCheck).toBe(false);
    expect(snapshot.updates.lastCheckedAt).toBe("2026-01-01T00:00:00Z");
    expect(snapshot.updates.skippedVersion).toBe("1.2.3");
    expect(snapshot.privacy).toEqual({ telemetryEnabled: true, crashReportingEnabled: false });
    expect(snapshot.advanced.logLevel).toBe("debug");
    expect(snapshot.loom.lifecycleDefault).toBe("run-alongside");
  });

  it("gives the defaults for anything that is not an object", () => {
    for (const input of [null, undefined, "x", 5, []]) {
      expect(normalizeSettingsSnapshot(input)).toEqual(DEFAULT_PREFERENCES);
    }
  });
});

describe("normalizeUpdateCheck", () => {
  it("maps the native check result", () => {
    expect(normalizeUpdateCheck({ available: true, version: "1.2.3", notes: null }, "1.0.68")).toEqual({
      available: true,
      currentVersion: "1.0.68",
      latestVersion: "1.2.3",
      releaseNotes: undefined,
      releaseDate: undefined,
    });
  });

  it("takes only the value true as available and prefers the long names", () => {
    const result = normalizeUpdateCheck(
      { available: "true", latestVersion: "2", version: "1", releaseNotes: "a", notes: "b", pub_date: "d" },
      "0",
    );
    expect(result).toMatchObject({ available: false, latestVersion: "2", releaseNotes: "a", releaseDate: "d" });
  });
});

describe("normalizeGithubUser", () => {
  it.each([null, "ana", { login: "  " }, { login: 5 }])("refuses %j", (input) => {
    expect(normalizeGithubUser(input)).toBeNull();
  });

  it("trims the login and builds the avatar address when none is given", () => {
    expect(normalizeGithubUser({ login: " ana b " })).toEqual({
      login: "ana b",
      avatar_url: "https://github.com/ana%20b.png?size=40",
      email: null,
      cached_at: null,
    });
    expect(normalizeGithubUser({ login: "ana", avatarUrl: "https://a/x.png" })?.avatar_url).toBe(
      "https://a/x.png",
    );
  });
});

describe("browser mode", () => {
  it("starts from the defaults and keeps a written setting", async () => {
    const bridge = createDesktopBridge("browser");
    expect(await bridge.getSettings()).toEqual(DEFAULT_PREFERENCES);
    const seen: unknown[] = [];
    const onUpdate = (e: Event) => seen.push((e as CustomEvent).detail);
    window.addEventListener("preferences-shadow-updated", onUpdate);
    await bridge.setSetting("general.theme", "dark");
    window.removeEventListener("preferences-shadow-updated", onUpdate);
    expect(seen).toEqual([{ path: "general.theme", value: "dark" }]);
    expect((await bridge.getSettings()).general.theme).toBe("dark");
    expect(DEFAULT_PREFERENCES.general.theme).toBe("system");
  });

  it("creates missing steps of a dotted path and forgets everything on reset", async () => {
    const bridge = createDesktopBridge("browser");
    await bridge.setSetting("brand.new.path", 3);
    expect(JSON.parse(window.localStorage.getItem(SHADOW_KEY)!).brand).toEqual({ new: { path: 3 } });
    const reset = vi.fn();
    window.addEventListener("preferences-shadow-reset", reset);
    await bridge.resetSettings();
    window.removeEventListener("preferences-shadow-reset", reset);
    expect(reset).toHaveBeenCalledTimes(1);
    expect(window.localStorage.getItem(SHADOW_KEY)).toBeNull();
  });

  it("reads a damaged copy as the defaults", async () => {
    window.localStorage.setItem(SHADOW_KEY, "{not json");
    expect(await createDesktopBridge("browser").getSettings()).toEqual(DEFAULT_PREFERENCES);
  });

  it.each([
    ["checkForUpdates", (b: ReturnType<typeof createDesktopBridge>) => b.checkForUpdates()],
    ["setAutostart", (b: ReturnType<typeof createDesktopBridge>) => b.setAutostart(true)],
    ["openLogsFolder", (b: ReturnType<typeof createDesktopBridge>) => b.openLogsFolder()],
  ])("%s rejects with a BrowserModeError naming it", async (name, call) => {
    const failure = await call(createDesktopBridge("browser")).catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(BrowserModeError);
    expect((failure as Error).name).toBe("BrowserModeError");
    expect((failure as Error).message).toBe(
      `${name} is not available in browser mode — install the Zezud Loom desktop app.`,
    );
  });

  it("answers the fixed defaults for metadata and quota", async () => {
    const bridge = createDesktopBridge("browser");
    expect(await bridge.getAppMetadata()).toMatchObject({ version: "browser", build: "n/a", commit: "n/a" });
    expect(await bridge.quotaCanCreateSkill()).toEqual({
      blocked: false,
      reason: "browser-mode",
      snapshot: { cache: null, localSkillCount: 0, isFresh: false, daysRemaining: 0 },
    });
  });

  it("is chosen by the hook without the IPC object and kept once chosen", () => {
    const { result, rerender } = renderHook(() => useDesktopBridge());
    expect(result.current.mode).toBe("browser");
    installDesktop({});
    rerender();
    expect(result.current.mode).toBe("browser");
  });
});

describe("desktop mode", () => {
  it("sends setting writes and leaves undefined arguments out", async () => {
    const loom = installDesktop({ set_setting: () => null, quota_get: () => ({}), open_preferences: () => null });
    const bridge = createDesktopBridge("desktop");
    await bridge.setSetting("updates.channel", "beta");
    await bridge.quotaGet();
    await bridge.openPreferences();
    expect(loom.calls).toEqual([
      { command: "set_setting", args: { key: "updates.channel", value: "beta" } },
      { command: "quota_get", args: {} },
      { command: "open_preferences", args: { tab: null } },
    ]);
  });

  it("passes a refusal on as the command's error text", async () => {
    installDesktop({});
    await expect(createDesktopBridge("desktop").restartApp()).rejects.toBe(
      "Command restart_app not found",
    );
  });

  it("throws BrowserModeError when the IPC object has gone at the time of the call", async () => {
    installDesktop({});
    const bridge = createDesktopBridge("desktop");
    removeDesktop();
    await expect(bridge.cancelUpdate()).rejects.toBeInstanceOf(BrowserModeError);
  });

  it("normalises the check with the running version", async () => {
    installDesktop({
      check_for_updates: () => ({ available: true, version: "1.2.3", notes: "n" }),
      get_app_metadata: () => ({ version: "1.0.68", build: "b" }),
    });
    expect(await createDesktopBridge("desktop").checkForUpdates()).toMatchObject({
      available: true,
      currentVersion: "1.0.68",
      latestVersion: "1.2.3",
      releaseNotes: "n",
    });
  });

  it("reports progress while installing and stops listening whatever the outcome", async () => {
    let finish!: (ok: boolean) => void;
    const loom = installDesktop({
      download_and_install_update: () =>
        new Promise((resolve, reject) => {
          finish = (ok) => (ok ? resolve(null) : reject("update cancelled"));
        }),
    });
    const progress: Array<[number, number | null]> = [];
    const install = createDesktopBridge("desktop").downloadAndInstallUpdate((b, t) => progress.push([b, t]));
    await waitFor(() => expect(loom.listenerCount("updater://progress")).toBe(1));
    loom.emit("updater://progress", { bytes: 1000, total: 3000 });
    loom.emit("updater://progress", { downloadedBytes: 2000, totalBytes: 3000, bytes: 1 });
    loom.emit("updater://progress", { chunkBytes: 5, total: null });
    loom.emit("updater://progress", null);
    finish(false);
    await expect(install).rejects.toBe("update cancelled");
    expect(progress).toEqual([
      [1000, 3000],
      [2000, 3000],
      [5, null],
      [0, null],
    ]);
    expect(loom.listenerCount("updater://progress")).toBe(0);
  });

  it("reports the skill count only with telemetry on, and never rejects", async () => {
    const store = settingsStore();
    const loom = installDesktop({ ...store.answers });
    const bridge = createDesktopBridge("desktop");
    await bridge.quotaReportCount(5);
    expect(loom.commands()).toEqual(["get_settings"]);

    store.answers.set_setting({ key: "privacy.telemetryEnabled", value: true });
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    await expect(bridge.quotaReportCount(5)).resolves.toBeUndefined();
    expect(loom.calls.at(-1)).toEqual({ command: "quota_report_count", args: { skillCount: 5 } });
    expect(warn).toHaveBeenCalledWith("quotaReportCount failed:", "Command quota_report_count not found");
  });

  it("picks a project folder as the whole reply and a plain folder as its path", async () => {
    const reply = { path: "/home/ana", classification: { kind: "home_root" } };
    installDesktop({ pick_default_project_folder: () => reply });
    const bridge = createDesktopBridge("desktop");
    expect(await bridge.pickProjectFolder()).toEqual(reply);
    expect(await bridge.pickFolder()).toBe("/home/ana");
  });
});

describe("isTelemetryEnabled", () => {
  it("follows the settings and is off when the address says so", async () => {
    const store = settingsStore({ privacy: { telemetry_enabled: true } });
    installDesktop(store.answers);
    expect(await isTelemetryEnabled()).toBe(true);
    window.history.replaceState({}, "", "/index.html?disableTelemetry=1");
    expect(await isTelemetryEnabled()).toBe(false);
    window.history.replaceState({}, "", "/index.html");
  });

  it("is off when the settings cannot be read", async () => {
    installDesktop({});
    expect(await isTelemetryEnabled()).toBe(false);
  });
});

describe("openUrlWithFallbacks", () => {
  it("stops at the command when it succeeds", async () => {
    const loom = installDesktop({ open_external_url: () => null });
    const fetch = vi.fn();
    vi.stubGlobal("fetch", fetch);
    await openUrlWithFallbacks("https://example.com/a");
    expect(loom.calls).toEqual([{ command: "open_external_url", args: { url: "https://example.com/a" } }]);
    expect(fetch).not.toHaveBeenCalled();
  });

  it("tries the runtime, then shell open, then a new browsing context", async () => {
    const loom = installDesktop({});
    const fetch = vi.fn(async () => new Response("", { status: 404 }));
    vi.stubGlobal("fetch", fetch);
    const open = vi.spyOn(window, "open").mockImplementation(() => null);
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    vi.spyOn(console, "warn").mockImplementation(() => {});
    await openUrlWithFallbacks("https://example.com/b");
    expect(loom.commands()).toEqual(["open_external_url", "shell.open"]);
    expect(fetch).toHaveBeenCalledWith(`${window.location.origin}/api/desktop/open-url`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ url: "https://example.com/b" }),
    });
    expect(error).toHaveBeenCalledWith("sidecar open-url failed: HTTP 404");
    expect(open).toHaveBeenCalledWith("https://example.com/b", "_blank", "noopener,noreferrer");
  });

  it("stops at the runtime when it answers with success", async () => {
    const loom = installDesktop({});
    vi.stubGlobal("fetch", vi.fn(async () => new Response(null, { status: 204 })));
    vi.spyOn(console, "error").mockImplementation(() => {});
    await openUrlWithFallbacks("https://example.com/c");
    expect(loom.commands()).toEqual(["open_external_url"]);
  });
});

describe("sign-in over the runtime", () => {
  it("gives at least 60 seconds and fails with the status and the answer's start", async () => {
    const bridge = createDesktopBridge("browser");
    const expiresAt = Date.now() + 30_000;
    vi.stubGlobal(
      "fetch",
      vi.fn(async () => Response.json({ state: "s1", authUrl: "https://auth", expiresAt })),
    );
    expect(await bridge.startGithubDeviceFlow()).toEqual({
      userCode: "s1",
      verificationUri: "https://auth",
      interval: 2,
      expiresIn: 60,
    });
    vi.stubGlobal("fetch", vi.fn(async () => new Response("x".repeat(300), { status: 502 })));
    await expect(bridge.startGithubDeviceFlow()).rejects.toThrow(
      `OAuth start failed: HTTP 502: ${"x".repeat(200)}`,
    );
  });

  it.each([
    [{ status: "ready", user: { login: "ana" } }, { status: "granted" }],
    [{ status: "ready", user: { login: "" } }, { status: "pending" }],
    [{ status: "expired" }, { status: "expired" }],
    [{ status: "error" }, { status: "error", message: "unknown" }],
    [{ status: "error", error: "denied" }, { status: "error", message: "denied" }],
    [{ status: "odd" }, { status: "pending" }],
  ])("polls %j as %j", async (answer, expected) => {
    window.__orreryOauthState = "a b";
    const fetch = vi.fn(async () => Response.json(answer));
    vi.stubGlobal("fetch", fetch);
    expect(await createDesktopBridge("browser").pollGithubDeviceFlow()).toMatchObject(expected);
    expect(fetch).toHaveBeenCalledWith(`${window.location.origin}/api/oauth/github/status?state=a%20b`);
  });

  it("polls nothing without a flow and reads failures as errors", async () => {
    const bridge = createDesktopBridge("browser");
    expect(await bridge.pollGithubDeviceFlow()).toEqual({ status: "error", message: "no OAuth flow in progress" });
    window.__orreryOauthState = "s";
    vi.stubGlobal("fetch", vi.fn(async () => new Response("", { status: 500 })));
    expect(await bridge.pollGithubDeviceFlow()).toEqual({ status: "error", message: "HTTP 500" });
    vi.stubGlobal("fetch", vi.fn(async () => Promise.reject(new Error("offline"))));
    expect(await bridge.pollGithubDeviceFlow()).toEqual({ status: "error", message: "offline" });
  });

  it("reads the signed-in user only when the runtime says so", async () => {
    const bridge = createDesktopBridge("browser");
    vi.stubGlobal("fetch", vi.fn(async () => Response.json({ signedIn: true, user: { login: "ana" } })));
    expect((await bridge.getSignedInUser())?.login).toBe("ana");
    vi.stubGlobal("fetch", vi.fn(async () => Response.json({ signedIn: false, user: { login: "ana" } })));
    expect(await bridge.getSignedInUser()).toBeNull();
    vi.stubGlobal("fetch", vi.fn(async () => new Response("nope", { status: 200 })));
    expect(await bridge.getSignedInUser()).toBeNull();
  });
});

describe("listenDesktopEvent", () => {
  it("is null outside the shell and hands events on inside it", async () => {
    expect(await listenDesktopEvent("x", () => {})).toBeNull();
    const loom = installDesktop({});
    const seen: unknown[] = [];
    const stop = await listenDesktopEvent("x", (e) => seen.push(e.payload));
    loom.emit("x", { a: 1 });
    stop?.();
    loom.emit("x", { a: 2 });
    expect(seen).toEqual([{ a: 1 }]);
  });
});

describe("usePreferencesSnapshot", () => {
  it("loads once, refreshes on shadow events and keeps a failure's text", async () => {
    const bridge = createDesktopBridge("browser");
    const { result } = renderHook(() => usePreferencesSnapshot(bridge));
    expect(result.current.loading).toBe(true);
    await waitFor(() => expect(result.current.loading).toBe(false));
    expect(result.current.snapshot?.general.theme).toBe("system");
    await act(async () => bridge.setSetting("general.theme", "light"));
    await waitFor(() => expect(result.current.snapshot?.general.theme).toBe("light"));

    installDesktop({});
    const failing = createDesktopBridge("desktop");
    const second = renderHook(() => usePreferencesSnapshot(failing));
    await waitFor(() => expect(second.result.current.loading).toBe(false));
    expect(second.result.current.error).toBe("Command get_settings not found");
    expect(second.result.current.snapshot).toBeNull();
  });
});
