import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import {
  listenDesktopEvent,
  normalizeUpdateCheck,
  type DesktopBridge,
  type PreferencesSnapshot,
  type UpdateCheck,
} from "../shared/useDesktopBridge";

export type UpdatePhase = "idle" | "checking" | "installing" | "ready" | "restarting" | "error";

export interface UpdaterState {
  offered: UpdateCheck | null;
  phase: UpdatePhase;
  progress: { bytes: number; total: number | null };
  error: string | null;
  currentVersion: string | null;
  // Set when a package manager brings this install's updates: shown instead of any offer.
  managedNotice: string | null;
}

export interface AppUpdater extends UpdaterState {
  check: () => Promise<void>;
  install: () => Promise<boolean>;
  installAndRestart: () => Promise<void>;
  openDetails: () => Promise<void>;
}

export const RECHECK_INTERVAL_MS = 3_600_000;
export const RECHECK_MIN_AGE_MS = 1_800_000;

const UpdaterContext = createContext<AppUpdater | null>(null);

function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

// An answer is offered unless its version is skipped or a snooze time lies ahead.
export function isOffered(result: UpdateCheck, settings: PreferencesSnapshot | null, nowMs: number): boolean {
  if (!result.available || !result.latestVersion) return false;
  if (settings?.updates.skippedVersion === result.latestVersion) return false;
  const until = settings?.updates.snoozedUntil ? Date.parse(settings.updates.snoozedUntil) : Number.NaN;
  return !(Number.isFinite(until) && until > nowMs);
}

export function updateStatusText(state: UpdaterState): string | null {
  if (state.managedNotice) return state.managedNotice;
  switch (state.phase) {
    case "installing": {
      const { bytes, total } = state.progress;
      if (total !== null && total > 0) {
        return `Installing… ${Math.min(100, Math.round((bytes * 100) / total))}%`;
      }
      return "Installing…";
    }
    case "ready":
      return "Restart to update";
    case "restarting":
      return "Restarting…";
    case "error":
      return state.error ? `Update failed: ${state.error}` : "Update failed";
    default:
      return state.offered ? "Update available" : null;
  }
}

function fromEvent(payload: unknown, currentVersion: string | null): UpdateCheck | null {
  const result = normalizeUpdateCheck(payload, currentVersion ?? undefined);
  return result.available && result.latestVersion ? result : null;
}

export function useAppUpdater(bridge: DesktopBridge, now: () => number = Date.now): AppUpdater {
  const [state, setState] = useState<UpdaterState>({
    offered: null,
    phase: "idle",
    progress: { bytes: 0, total: null },
    error: null,
    currentVersion: null,
    managedNotice: null,
  });
  const phase = useRef<UpdatePhase>("idle");
  const version = useRef<string | null>(null);
  const lastCheck = useRef<number | null>(null);
  const managed = useRef(false);
  const alive = useRef(true);
  const desktop = bridge.available;
  // The clock may be a new function on every render; only its latest value matters.
  const clock = useRef(now);
  clock.current = now;

  const update = useCallback((change: (s: UpdaterState) => UpdaterState) => {
    if (!alive.current) return;
    setState((s) => {
      const next = change(s);
      phase.current = next.phase;
      return next;
    });
  }, []);

  const check = useCallback(async () => {
    if (!desktop || managed.current) return;
    lastCheck.current = clock.current();
    // A downloaded update stays ready to restart whatever a later check finds.
    if (phase.current !== "installing" && phase.current !== "restarting" && phase.current !== "ready") {
      update((s) => ({ ...s, phase: "checking", error: null }));
    }
    try {
      const [settings, result] = await Promise.all([bridge.getSettings(), bridge.checkForUpdates()]);
      const offered = isOffered(result, settings, clock.current()) ? result : null;
      update((s) => ({ ...s, offered, phase: s.phase === "checking" ? "idle" : s.phase }));
    } catch (error) {
      console.warn("update check failed:", error);
      update((s) => ({ ...s, phase: "error", error: errorText(error) }));
    }
  }, [bridge, desktop, update]);

  const install = useCallback(async () => {
    update((s) => ({ ...s, phase: "installing", error: null, progress: { bytes: 0, total: null } }));
    try {
      await bridge.downloadAndInstallUpdate((bytes, total) =>
        update((s) => ({ ...s, progress: { bytes, total } })),
      );
      update((s) => ({ ...s, phase: "ready" }));
      return true;
    } catch (error) {
      console.warn("update install failed:", error);
      update((s) => ({ ...s, phase: "error", error: errorText(error) }));
      return false;
    }
  }, [bridge, update]);

  const installAndRestart = useCallback(async () => {
    if (phase.current !== "ready" && !(await install())) return;
    update((s) => ({ ...s, phase: "restarting" }));
    try {
      await bridge.restartApp();
    } catch (error) {
      console.warn("restart failed:", error);
      update((s) => ({ ...s, phase: "error", error: errorText(error) }));
    }
  }, [bridge, install, update]);

  const openDetails = useCallback(async () => {
    try {
      await bridge.openPreferences("updates");
    } catch (error) {
      console.warn("open_preferences failed:", error);
    }
  }, [bridge]);

  useEffect(() => {
    alive.current = true;
    if (!desktop) return;
    const stops: Array<() => void> = [];
    let gone = false;
    const keep = (stop: (() => void) | null) => {
      if (!stop) return;
      if (gone) stop();
      else stops.push(stop);
    };
    const onOffer = (e: { payload: unknown }) => {
      const offered = fromEvent(e.payload, version.current);
      if (offered) update((s) => ({ ...s, offered }));
    };
    void (async () => {
      try {
        const metadata = await bridge.getAppMetadata();
        version.current = metadata?.version ?? null;
        const notice = typeof metadata?.updateNotice === "string" ? metadata.updateNotice : null;
        managed.current = notice !== null;
        update((s) => ({ ...s, currentVersion: version.current, managedNotice: notice }));
      } catch (error) {
        console.warn("get_app_metadata failed:", error);
      }
      // The package manager brings the updates: nothing to listen for or check.
      if (managed.current) return;
      keep(await listenDesktopEvent("updater://available", onOffer));
      keep(await listenDesktopEvent("updater://check-result", onOffer));
      keep(
        await listenDesktopEvent<{ version?: string; notes?: string | null } | null>(
          "updater://restart-required",
          (e) =>
            update((s) => ({
              ...s,
              phase: "ready",
              offered: s.offered ?? {
                available: true,
                currentVersion: version.current ?? undefined,
                latestVersion: e.payload?.version,
                releaseNotes: e.payload?.notes ?? undefined,
              },
            })),
        ),
      );
      keep(
        await listenDesktopEvent<{ message?: string } | null>("updater://error", (e) =>
          update((s) => ({ ...s, phase: "error", error: e.payload?.message || "Update failed." })),
        ),
      );
      if (gone) return;
      let autoCheck = true;
      try {
        autoCheck = (await bridge.getSettings()).updates.autoCheck !== false;
      } catch (error) {
        console.warn("get_settings failed:", error);
      }
      if (autoCheck && !gone) await check();
    })();

    const recheck = () => {
      if (lastCheck.current !== null && clock.current() - lastCheck.current < RECHECK_MIN_AGE_MS) return;
      void check();
    };
    const onVisible = () => document.visibilityState === "visible" && recheck();
    window.addEventListener("focus", recheck);
    document.addEventListener("visibilitychange", onVisible);
    const timer = window.setInterval(recheck, RECHECK_INTERVAL_MS);
    return () => {
      gone = true;
      alive.current = false;
      for (const stop of stops) stop();
      window.removeEventListener("focus", recheck);
      document.removeEventListener("visibilitychange", onVisible);
      window.clearInterval(timer);
    };
  }, [bridge, check, desktop, update]);

  return useMemo(
    () => ({ ...state, check, install, installAndRestart, openDetails }),
    [state, check, install, installAndRestart, openDetails],
  );
}

export function AppUpdaterProvider({ bridge, children }: { bridge: DesktopBridge; children: ReactNode }) {
  const updater = useAppUpdater(bridge);
  return <UpdaterContext.Provider value={updater}>{children}</UpdaterContext.Provider>;
}

export function useUpdater(): AppUpdater | null {
  return useContext(UpdaterContext);
}
