import { vi } from "vitest";
import type { LoomEvent } from "./loom";

type Handler = (e: LoomEvent) => void;
type Answer = (args?: Record<string, unknown>) => unknown;

// A stand-in for the shell's page-side objects (the internal IPC object and the API object):
// records calls in order, answers from the given table and refuses every other command the
// way the shell does.
export function installDesktop(answers: Record<string, Answer>) {
  const calls: Array<{ command: string; args?: Record<string, unknown> }> = [];
  const handlers = new Map<string, Set<Handler>>();
  const invoke = vi.fn(async (command: string, args?: Record<string, unknown>) => {
    calls.push({ command, args });
    const answer = answers[command];
    if (!answer) throw `Command ${command} not found`;
    return answer(args);
  });
  const listen = vi.fn(async (event: string, handler: Handler) => {
    const set = handlers.get(event) ?? new Set<Handler>();
    set.add(handler);
    handlers.set(event, set);
    return () => set.delete(handler);
  });
  const open = vi.fn(async (url: string) => invoke("shell.open", { path: url }));
  window.__LOOM_IPC__ = { invoke };
  window.__LOOM__ = { core: { invoke }, event: { listen: listen as never }, shell: { open } };
  return {
    calls,
    answers,
    commands: () => calls.map((c) => c.command),
    emit(event: string, payload: unknown) {
      for (const handler of handlers.get(event) ?? []) handler({ event, payload });
    },
    listenerCount(event: string) {
      return handlers.get(event)?.size ?? 0;
    },
  };
}

export function removeDesktop() {
  delete window.__LOOM_IPC__;
  delete window.__LOOM__;
}

// A settings store behind get_settings/set_setting/reset_settings in the file's own form.
export function settingsStore(initial: Record<string, Record<string, unknown>> = {}) {
  const fresh = () => ({
    version: 1,
    general: { theme: "system", language: "auto", default_project_folder: "/home/ana/Projects", launch_at_login: false },
    updates: { channel: "stable", auto_check: true, last_checked_at: null, last_known_version: null, skipped_version: null },
    privacy: { telemetry_enabled: false, crash_reporting_enabled: false },
    advanced: { log_level: "info" },
    loom: { lifecycleDefault: "ask" },
  });
  let doc: Record<string, unknown> = fresh();
  for (const [section, members] of Object.entries(initial)) {
    doc[section] = { ...(doc[section] as object), ...members };
  }
  const snake: Record<string, string> = {
    "general.theme": "general.theme",
    "general.launchAtLogin": "general.launch_at_login",
    "general.defaultProjectFolder": "general.default_project_folder",
    "updates.channel": "updates.channel",
    "updates.autoCheck": "updates.auto_check",
    "updates.skippedVersion": "updates.skipped_version",
    "privacy.telemetryEnabled": "privacy.telemetry_enabled",
    "privacy.crashReportingEnabled": "privacy.crash_reporting_enabled",
    "advanced.logLevel": "advanced.log_level",
    "loom.lifecycleDefault": "loom.lifecycleDefault",
  };
  return {
    get document() {
      return doc;
    },
    answers: {
      get_settings: () => JSON.parse(JSON.stringify(doc)),
      set_setting: (args?: Record<string, unknown>) => {
        const key = String(args?.key);
        const path = snake[key];
        if (!path) throw `unknown setting path: ${key}`;
        const [section, member] = path.split(".");
        (doc[section] as Record<string, unknown>)[member] = args?.value;
        return null;
      },
      reset_settings: () => {
        doc = fresh();
        return null;
      },
    } as Record<string, Answer>,
  };
}
