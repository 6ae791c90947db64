// The pages' way to native code. Inside the shell every operation is an IPC command; in a plain
// browser the settings live in local storage and desktop-only operations reject.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import type { Invoke, LoomEvent } from "./loom";

export type BridgeMode = "desktop" | "browser";

export class BrowserModeError extends Error {
  constructor(operation: string) {
    super(`${operation} is not available in browser mode — install the Zezud Loom desktop app.`);
    this.name = "BrowserModeError";
  }
}

export interface PreferencesSnapshot {
  version: number;
  general: {
    theme: string;
    language: string;
    defaultProjectFolder: string | null;
    launchAtLogin: boolean;
  };
  updates: {
    channel: string;
    autoCheck: boolean;
    lastCheckedAt: string | null;
    lastKnownVersion: string | null;
    skippedVersion: string | null;
    snoozedUntil: string | null;
  };
  privacy: { telemetryEnabled: boolean; crashReportingEnabled: boolean };
  advanced: { logLevel: string };
  loom: { lifecycleDefault: string };
}

export const DEFAULT_PREFERENCES: PreferencesSnapshot = Object.freeze({
  version: 1,
  general: { theme: "system", language: "auto", defaultProjectFolder: null, launchAtLogin: false },
  updates: {
    channel: "stable",
    autoCheck: true,
    lastCheckedAt: null,
    lastKnownVersion: null,
    skippedVersion: null,
    snoozedUntil: null,
  },
  privacy: { telemetryEnabled: false, crashReportingEnabled: false },
  advanced: { logLevel: "info" },
  loom: { lifecycleDefault: "ask" },
}) as PreferencesSnapshot;

function freshDefaults(): PreferencesSnapshot {
  return JSON.parse(JSON.stringify(DEFAULT_PREFERENCES)) as PreferencesSnapshot;
}

type Json = Record<string, unknown>;

function isObject(value: unknown): value is Json {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

function section(source: Json, name: string): Json {
  const value = source[name];
  return isObject(value) ? value : {};
}

// Camel-case key first, then the snake-case key of the settings file; null counts as missing.
function member<T>(from: Json, camel: string, snake: string | null, fallback: T): T {
  const first = from[camel];
  if (first !== undefined && first !== null) return first as T;
  if (snake) {
    const second = from[snake];
    if (second !== undefined && second !== null) return second as T;
  }
  return fallback;
}

export function normalizeSettingsSnapshot(input: unknown): PreferencesSnapshot {
  const root: Json = isObject(input) ? input : {};
  const d = DEFAULT_PREFERENCES;
  const general = section(root, "general");
  const updates = section(root, "updates");
  const privacy = section(root, "privacy");
  const advanced = section(root, "advanced");
  const loom = section(root, "loom");
  return {
    version: member(root, "version", null, d.version),
    general: {
      theme: member(general, "theme", null, d.general.theme),
      language: member(general, "language", null, d.general.language),
      defaultProjectFolder: member(general, "defaultProjectFolder", "default_project_folder", null),
      launchAtLogin: member(general, "launchAtLogin", "launch_at_login", d.general.launchAtLogin),
    },
    updates: {
      channel: member(updates, "channel", null, d.updates.channel),
      autoCheck: member(updates, "autoCheck", "auto_check", d.updates.autoCheck),
      lastCheckedAt: member(updates, "lastCheckedAt", "last_checked_at", null),
      lastKnownVersion: member(updates, "lastKnownVersion", "last_known_version", null),
      skippedVersion: member(updates, "skippedVersion", "skipped_version", null),
      snoozedUntil: member(updates, "snoozedUntil", "snoozed_until", null),
    },
    privacy: {
      telemetryEnabled: member(privacy, "telemetryEnabled", "telemetry_enabled", false),
      crashReportingEnabled: member(privacy, "crashReportingEnabled", "crash_reporting_enabled", false),
    },
    advanced: { logLevel: member(advanced, "logLevel", "log_level", d.advanced.logLevel) },
    loom: { lifecycleDefault: member(loom, "lifecycleDefault", "lifecycle_default", d.loom.lifecycleDefault) },
  };
}

export const SHADOW_KEY = "orrery:preferences:browser-shadow";

function readShadow(): PreferencesSnapshot {
  try {
    const stored = window.localStorage.getItem(SHADOW_KEY);
    if (stored === null) return freshDefaults();
    return normalizeSettingsSnapshot(JSON.parse(stored));
  } catch {
    return freshDefaults();
  }
}

function writeShadow(snapshot: PreferencesSnapshot): void {
  try {
    window.localStorage.setItem(SHADOW_KEY, JSON.stringify(snapshot));
  } catch {
    // A full or disabled storage keeps the old copy.
  }
}

// Any dotted path is accepted; missing or non-object steps become empty objects.
export function setDottedPath(target: Json, path: string, value: unknown): void {
  const parts = path.split(".");
  let node = target;
  for (const part of parts.slice(0, -1)) {
    if (!isObject(node[part])) node[part] = {};
    node = node[part] as Json;
  }
  node[parts[parts.length - 1]] = value;
}

export interface AppMetadata {
  version: string;
  build?: string;
  commit?: string;
  target?: string;
  arch?: string;
  // Present when a package manager brings this install's updates: the text to show instead.
  updateNotice?: string;
  [key: string]: unknown;
}

export interface UpdateCheck {
  available: boolean;
  currentVersion?: string;
  latestVersion?: string;
  releaseNotes?: string;
  releaseDate?: string;
}

function firstGiven(from: Json, ...keys: string[]): string | undefined {
  for (const key of keys) {
    const value = from[key];
    if (value !== undefined && value !== null) return value as string;
  }
  return undefined;
}

export function normalizeUpdateCheck(result: unknown, currentVersion?: string): UpdateCheck {
  const from: Json = isObject(result) ? result : {};
  return {
    available: from.available === true,
    currentVersion: firstGiven(from, "currentVersion") ?? currentVersion,
    latestVersion: firstGiven(from, "latestVersion", "version"),
    releaseNotes: firstGiven(from, "releaseNotes", "notes"),
    releaseDate: firstGiven(from, "releaseDate", "pub_date"),
  };
}

export interface GithubUser {
  login: string;
  avatar_url: string;
  email: string | null;
  cached_at: string | null;
}

export function normalizeGithubUser(input: unknown): GithubUser | null {
  if (!isObject(input) || typeof input.login !== "string") return null;
  const login = input.login.trim();
  if (!login) return null;
  const avatar =
    firstGiven(input, "avatar_url", "avatarUrl") ??
    `https://github.com/${encodeURIComponent(login)}.png?size=40`;
  return {
    login,
    avatar_url: avatar,
    email: (input.email as string | null | undefined) ?? null,
    cached_at: (input.cached_at as string | null | undefined) ?? null,
  };
}

export interface QuotaStatus {
  cache: unknown;
  localSkillCount: number;
  isFresh: boolean;
  daysRemaining: number;
}

export interface CanCreateSkill {
  blocked: boolean;
  reason: string;
  snapshot: QuotaStatus;
}

function browserQuotaStatus(): QuotaStatus {
  return { cache: null, localSkillCount: 0, isFresh: false, daysRemaining: 0 };
}

export interface FolderClassification {
  kind: string;
  has_git?: boolean;
  remote_url?: string | null;
}

export interface ProjectFolderInfo {
  path: string;
  classification: FolderClassification;
}

export interface DeviceFlowStart {
  userCode: string;
  verificationUri: string;
  interval: number;
  expiresIn: number;
}

export type DeviceFlowPoll =
  | { status: "granted"; user: GithubUser }
  | { status: "pending" }
  | { status: "expired" }
  | { status: "error"; message: string };

export type ProgressCallback = (downloaded: number, total: number | null) => void;

export interface DesktopBridge {
  mode: BridgeMode;
  available: boolean;
  getSettings(): Promise<PreferencesSnapshot>;
  setSetting(path: string, value: unknown): Promise<void>;
  resetSettings(): Promise<void>;
  checkForUpdates(): Promise<UpdateCheck>;
  downloadAndInstallUpdate(onProgress?: ProgressCallback): Promise<void>;
  cancelUpdate(): Promise<void>;
  restartApp(): Promise<void>;
  openPreferences(tab?: string): Promise<void>;
  getAppMetadata(): Promise<AppMetadata>;
  setAutostart(enabled: boolean): Promise<void>;
  pickFolder(): Promise<string | null>;
  pickProjectFolder(): Promise<ProjectFolderInfo | null>;
  openLogsFolder(): Promise<void>;
  revealSettingsFile(): Promise<void>;
  copyToClipboard(text: string): Promise<void>;
  getRepoInfo(folder: string): Promise<unknown>;
  quotaGet(projectRoots?: string[]): Promise<QuotaStatus>;
  quotaForceSync(projectRoots?: string[], fresh?: boolean): Promise<QuotaStatus>;
  quotaCanCreateSkill(projectRoots?: string[]): Promise<CanCreateSkill>;
  quotaReportCount(count: number): Promise<void>;
  openExternalUrl(url: string): Promise<void>;
  refreshUserIdentity(): Promise<GithubUser | null>;
  startGithubDeviceFlow(): Promise<DeviceFlowStart>;
  pollGithubDeviceFlow(): Promise<DeviceFlowPoll>;
  getSignedInUser(): Promise<GithubUser | null>;
  signOut(): Promise<void>;
}

function ipcInvoke(): Invoke | null {
  if (typeof window === "undefined") return null;
  const ipc = window.__LOOM_IPC__;
  const invoke = ipc?.invoke;
  return typeof invoke === "function" ? invoke.bind(ipc) : null;
}

export function detectMode(): BridgeMode {
  return ipcInvoke() ? "desktop" : "browser";
}

// Arguments left undefined are dropped so the command sees them as absent.
function definedArgs(args?: Record<string, unknown>): Record<string, unknown> | undefined {
  if (!args) return undefined;
  const out: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(args)) {
    if (value !== undefined) out[key] = value;
  }
  return out;
}

export async function invokeOrThrow<T>(command: string, args?: Record<string, unknown>): Promise<T> {
  const invoke = ipcInvoke();
  if (!invoke) throw new BrowserModeError(command);
  const defined = definedArgs(args);
  return (defined === undefined ? invoke(command) : invoke(command, defined)) as Promise<T>;
}

export async function listenDesktopEvent<T = unknown>(
  event: string,
  handler: (e: LoomEvent<T>) => void,
): Promise<(() => void) | null> {
  if (typeof window === "undefined" || !ipcInvoke()) return null;
  try {
    const events = window.__LOOM__?.event;
    const listen = events?.listen;
    if (typeof listen !== "function") return null;
    const stop = await listen.call(events, event, handler as (e: LoomEvent<unknown>) => void);
    return typeof stop === "function" ? stop : null;
  } catch {
    return null;
  }
}

function openInNewContext(url: string): void {
  window.open(url, "_blank", "noopener,noreferrer");
}

async function shellOpen(url: string): Promise<void> {
  const api = window.__LOOM__;
  const open = api?.shell?.open;
  if (typeof open === "function") {
    await open.call(api?.shell, url);
    return;
  }
  // The shell module's own command, for a page that has the IPC object but not the API object.
  const invoke = ipcInvoke();
  if (!invoke) throw new Error("shell open is not available");
  await invoke("shell.open", { path: url });
}

export async function openUrlWithFallbacks(url: string): Promise<void> {
  const invoke = ipcInvoke();
  if (invoke) {
    try {
      await invoke("open_external_url", { url });
      return;
    } catch (error) {
      console.error("open_external_url command failed; falling back to shell open:", error);
    }
  }
  try {
    const response = await fetch(`${window.location.origin}/api/desktop/open-url`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ url }),
    });
    if (response.ok) return;
    console.error(`sidecar open-url failed: HTTP ${response.status}`);
  } catch (error) {
    console.error("sidecar open-url failed; falling back to shell open:", error);
  }
  try {
    await shellOpen(url);
    return;
  } catch (error) {
    console.warn("shell open failed:", error);
  }
  openInNewContext(url);
}

function telemetrySwitchedOffAtBuild(): boolean {
  const flag = String(import.meta.env.VITE_ORRERY_DISABLE_TELEMETRY ?? "").toLowerCase();
  return flag === "1" || flag === "true";
}

export async function isTelemetryEnabled(): Promise<boolean> {
  if (typeof window === "undefined") return false;
  try {
    if (telemetrySwitchedOffAtBuild()) return false;
    if (new URLSearchParams(window.location.search).get("disableTelemetry") === "1") return false;
    const settings =
      detectMode() === "desktop"
        ? normalizeSettingsSnapshot(await invokeOrThrow("get_settings"))
        : readShadow();
    return settings.privacy.telemetryEnabled === true;
  } catch {
    return false;
  }
}

declare global {
  interface Window {
    __orreryOauthState?: string;
  }
}

async function startDeviceFlowOverHttp(): Promise<DeviceFlowStart> {
  const response = await fetch(`${window.location.origin}/api/oauth/github/start`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: "{}",
  });
  if (!response.ok) {
    let text = "";
    try {
      text = await response.text();
    } catch {
      text = "";
    }
    throw new Error(`OAuth start failed: HTTP ${response.status}: ${text.slice(0, 200)}`);
  }
  const body = (await response.json()) as { state: string; authUrl: string; expiresAt: number };
  const seconds = Math.floor((Number(body.expiresAt) - Date.now()) / 1000);
  return {
    userCode: body.state,
    verificationUri: body.authUrl,
    interval: 2,
    expiresIn: Math.max(60, Number.isFinite(seconds) ? seconds : 0),
  };
}

async function pollDeviceFlowOverHttp(): Promise<DeviceFlowPoll> {
  const state = window.__orreryOauthState;
  if (!state) return { status: "error", message: "no OAuth flow in progress" };
  try {
    const response = await fetch(
      `${window.location.origin}/api/oauth/github/status?state=${encodeURIComponent(state)}`,
    );
    if (!response.ok) return { status: "error", message: `HTTP ${response.status}` };
    const body = (await response.json()) as { status?: unknown; user?: unknown; error?: unknown };
    if (body.status === "ready") {
      const user = normalizeGithubUser(body.user);
      return user ? { status: "granted", user } : { status: "pending" };
    }
    if (body.status === "expired") return { status: "expired" };
    if (body.status === "error") {
      return { status: "error", message: typeof body.error === "string" && body.error ? body.error : "unknown" };
    }
    return { status: "pending" };
  } catch (error) {
    return { status: "error", message: error instanceof Error ? error.message : String(error) };
  }
}

async function signedInUserOverHttp(): Promise<GithubUser | null> {
  try {
    const response = await fetch(`${window.location.origin}/api/auth/me`);
    if (!response.ok) return null;
    const body = (await response.json()) as { signedIn?: unknown; user?: unknown };
    return body && body.signedIn ? normalizeGithubUser(body.user) : null;
  } catch {
    return null;
  }
}

async function copyText(text: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    // No clipboard access: nothing to copy to.
  }
}

export function createDesktopBridge(mode: BridgeMode): DesktopBridge {
  const desktop = mode === "desktop";
  const refuse = (operation: string) => () => Promise.reject(new BrowserModeError(operation));

  const getAppMetadata = desktop
    ? () => invokeOrThrow<AppMetadata>("get_app_metadata")
    : async (): Promise<AppMetadata> => ({
        version: "browser",
        build: "n/a",
        commit: "n/a",
        target: (typeof navigator !== "undefined" && navigator.platform) || "browser",
        arch: "n/a",
      });

  const getSettings = desktop
    ? async () => normalizeSettingsSnapshot(await invokeOrThrow("get_settings"))
    : async () => readShadow();

  const common = {
    mode,
    available: desktop,
    getSettings,
    getAppMetadata,
    copyToClipboard: copyText,
    startGithubDeviceFlow: startDeviceFlowOverHttp,
    pollGithubDeviceFlow: pollDeviceFlowOverHttp,
    getSignedInUser: signedInUserOverHttp,
    signOut: async () => {
      await fetch(`${window.location.origin}/api/auth/sign-out`, { method: "POST" });
    },
  };

  if (!desktop) {
    return {
      ...common,
      setSetting: async (path, value) => {
        const shadow = readShadow() as unknown as Json;
        setDottedPath(shadow, path, value);
        writeShadow(shadow as unknown as PreferencesSnapshot);
        window.dispatchEvent(new CustomEvent("preferences-shadow-updated", { detail: { path, value } }));
      },
      resetSettings: async () => {
        try {
          window.localStorage.removeItem(SHADOW_KEY);
        } catch {
          // Nothing stored, nothing to remove.
        }
        window.dispatchEvent(new CustomEvent("preferences-shadow-reset"));
      },
      checkForUpdates: refuse("checkForUpdates"),
      downloadAndInstallUpdate: refuse("downloadAndInstallUpdate"),
      cancelUpdate: refuse("cancelUpdate"),
      restartApp: refuse("restartApp"),
      openPreferences: async (tab) => {
        if (tab) window.location.hash = `#${tab}`;
      },
      setAutostart: refuse("setAutostart"),
      pickFolder: refuse("pickFolder"),
      pickProjectFolder: refuse("pickProjectFolder"),
      openLogsFolder: refuse("openLogsFolder"),
      revealSettingsFile: refuse("revealSettingsFile"),
      getRepoInfo: async () => ({
        name: null,
        branch: null,
        is_private: null,
        sync_state: { kind: "no_remote" },
      }),
      quotaGet: async () => browserQuotaStatus(),
      quotaForceSync: async () => browserQuotaStatus(),
      quotaCanCreateSkill: async () => ({
        blocked: false,
        reason: "browser-mode",
        snapshot: browserQuotaStatus(),
      }),
      quotaReportCount: async () => {},
      openExternalUrl: async (url) => openInNewContext(url),
      refreshUserIdentity: async () => null,
    };
  }

  return {
    ...common,
    setSetting: async (path, value) => {
      await invokeOrThrow("set_setting", { key: path, value });
    },
    resetSettings: async () => {
      await invokeOrThrow("reset_settings");
    },
    checkForUpdates: async () => {
      const [result, metadata] = await Promise.all([
        invokeOrThrow("check_for_updates"),
        getAppMetadata(),
      ]);
      return normalizeUpdateCheck(result, metadata?.version);
    },
    downloadAndInstallUpdate: async (onProgress) => {
      const stop = onProgress
        ? await listenDesktopEvent<Json | null>("updater://progress", (e) => {
            const payload: Json = isObject(e.payload) ? e.payload : {};
            const downloaded = Number(firstGiven(payload, "downloadedBytes", "bytes", "chunkBytes") ?? 0);
            const total = firstGiven(payload, "totalBytes", "total");
            onProgress(downloaded, total === undefined ? null : Number(total));
          })
        : null;
      try {
        await invokeOrThrow("download_and_install_update");
      } finally {
        stop?.();
      }
    },
    cancelUpdate: async () => {
      await invokeOrThrow("cancel_update");
    },
    restartApp: async () => {
      await invokeOrThrow("restart_app");
    },
    openPreferences: async (tab) => {
      await invokeOrThrow("open_preferences", { tab: tab ?? null });
    },
    setAutostart: async (enabled) => {
      await invokeOrThrow("set_autostart", { enabled });
    },
    pickFolder: async () => {
      const reply = await invokeOrThrow<ProjectFolderInfo | null>("pick_default_project_folder");
      return reply?.path ?? null;
    },
    pickProjectFolder: async () =>
      (await invokeOrThrow<ProjectFolderInfo | null>("pick_default_project_folder")) ?? null,
    openLogsFolder: async () => {
      await invokeOrThrow("open_logs_folder");
    },
    revealSettingsFile: async () => {
      await invokeOrThrow("reveal_settings_file");
    },
    getRepoInfo: (folder) => invokeOrThrow("get_repo_info", { folder }),
    quotaGet: (projectRoots) => invokeOrThrow<QuotaStatus>("quota_get", { projectRoots }),
    quotaForceSync: (projectRoots, fresh) =>
      invokeOrThrow<QuotaStatus>("quota_force_sync", { projectRoots, fresh }),
    quotaCanCreateSkill: (projectRoots) =>
      invokeOrThrow<CanCreateSkill>("quota_can_create_skill", { projectRoots }),
    quotaReportCount: async (count) => {
      try {
        if (!(await isTelemetryEnabled())) return;
        await invokeOrThrow("quota_report_count", { skillCount: count });
      } catch (error) {
        console.warn("quotaReportCount failed:", error);
      }
    },
    openExternalUrl: openUrlWithFallbacks,
    refreshUserIdentity: async () => normalizeGithubUser(await invokeOrThrow("refresh_user_identity")),
  };
}

// The mode is decided on first use and stays with the component.
export function useDesktopBridge(): DesktopBridge {
  const [mode] = useState<BridgeMode>(detectMode);
  return useMemo(() => createDesktopBridge(mode), [mode]);
}

export interface SnapshotState {
  snapshot: PreferencesSnapshot | null;
  error: string | null;
  loading: boolean;
  refresh: () => Promise<void>;
}

function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  return String(error);
}

export function usePreferencesSnapshot(bridge: DesktopBridge): SnapshotState {
  const [snapshot, setSnapshot] = useState<PreferencesSnapshot | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [loading, setLoading] = useState(true);
  const alive = useRef(true);

  const load = useCallback(async () => {
    try {
      const next = await bridge.getSettings();
      if (alive.current) setSnapshot(next);
    } catch (failure) {
      if (alive.current) setError(errorText(failure));
    } finally {
      if (alive.current) setLoading(false);
    }
  }, [bridge]);

  const refresh = useCallback(async () => {
    if (!alive.current) return;
    setLoading(true);
    setError(null);
    await load();
  }, [load]);

  useEffect(() => {
    alive.current = true;
    void load();
    const onShadow = () => void refresh();
    window.addEventListener("preferences-shadow-updated", onShadow);
    window.addEventListener("preferences-shadow-reset", onShadow);
    return () => {
      alive.current = false;
      window.removeEventListener("preferences-shadow-updated", onShadow);
      window.removeEventListener("preferences-shadow-reset", onShadow);
    };
  }, [load, refresh]);

  return { snapshot, error, loading, refresh };
}
