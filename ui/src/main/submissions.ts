// Desktop notifications for the user's own submissions: one per (submission, state) for the
// states that end a review. A rejection's notification opens the submission's page when clicked.
import * as plugins from "../shared/plugins";
import type { Telemetry } from "./telemetry";

export const SUBMISSIONS_STREAM = "/api/v1/submissions/stream?mine=1";
export const APPROVED_TITLE = "Zezud approved";
export const REJECTED_TITLE = "Zezud rejected";

const PUBLISHED = new Set(["PUBLISHED", "AUTO_APPROVED", "VENDOR_APPROVED"]);
const REJECTED = new Set(["REJECTED", "TIER1_FAILED", "BLOCKED"]);

// The platform's web site, where a submission has its own page.
export const PLATFORM_WEB_URL: string =
  (import.meta.env.VITE_ORRERY_PLATFORM_WEB_URL as string | undefined) || "https://platform.quellcraft.com";

export interface SubmissionChange {
  id: string;
  state: string;
  skillName?: string;
}

export function parseSubmissionChange(data: string): SubmissionChange | null {
  try {
    const value = JSON.parse(data) as Record<string, unknown> | null;
    if (!value || typeof value !== "object") return null;
    const { id, state, skillName } = value;
    if (typeof id !== "string" || id === "" || typeof state !== "string") return null;
    return { id, state: state.toUpperCase(), skillName: typeof skillName === "string" ? skillName : undefined };
  } catch {
    return null;
  }
}

export function submissionPageUrl(id: string, base: string = PLATFORM_WEB_URL): string {
  return `${base.replace(/\/+$/, "")}/submissions/${encodeURIComponent(id)}`;
}

export interface NotifierDeps {
  notifications: Pick<typeof plugins, "isPermissionGranted" | "requestPermission" | "sendNotification" | "onAction">;
  openUrl: (url: string) => Promise<void>;
  webUrl?: string;
}

export interface SubmissionNotifier {
  handle(change: SubmissionChange): Promise<void>;
  stop(): void;
}

// Permission is asked once, on the first change that would notify; a refusal keeps every later
// change quiet. Every failure is swallowed: notifications never disturb the page.
export function createSubmissionNotifier(deps: NotifierDeps): SubmissionNotifier {
  const seen = new Set<string>();
  const clickTargets = new Map<number, string>();
  let permission: Promise<boolean> | null = null;
  let unlisten: (() => void) | null = null;
  let stopped = false;

  const allowed = () => {
    permission ??= (async () => {
      try {
        if (await deps.notifications.isPermissionGranted()) return true;
        return (await deps.notifications.requestPermission()) === "granted";
      } catch {
        return false;
      }
    })();
    return permission;
  };

  let listening: Promise<void> | null = null;
  const listenForClicks = () => {
    listening ??= deps.notifications
      .onAction(({ id }) => {
        const url = clickTargets.get(id);
        if (url) void deps.openUrl(url).catch(() => {});
      })
      .then(
        (stop) => {
          if (stopped) stop();
          else unlisten = stop;
        },
        () => {},
      );
    return listening;
  };

  return {
    async handle(change) {
      const approved = PUBLISHED.has(change.state);
      if (stopped || (!approved && !REJECTED.has(change.state))) return;
      const key = `${change.id}\u0000${change.state}`;
      if (seen.has(key)) return;
      seen.add(key);
      if (!(await allowed())) return;
      const name = change.skillName || change.id;
      try {
        if (!approved) await listenForClicks();
        const id = await deps.notifications.sendNotification(
          approved
            ? { title: APPROVED_TITLE, body: `${name} is published.` }
            : { title: REJECTED_TITLE, body: `${name} was not accepted. Click to see why.`, clickable: true },
        );
        if (!approved && id !== null) clickTargets.set(id, submissionPageUrl(change.id, deps.webUrl));
      } catch (error) {
        console.warn("submission notification failed:", error);
      }
    },
    stop() {
      stopped = true;
      unlisten?.();
      unlisten = null;
    },
  };
}

// Follows the user's submissions over the runtime's stream while the page runs.
export function watchSubmissions(notifier: SubmissionNotifier, telemetry?: Telemetry): () => void {
  if (typeof EventSource === "undefined") return () => {};
  const source = new EventSource(SUBMISSIONS_STREAM);
  let openedAt: number | null = null;
  const onChange = (event: MessageEvent<string>) => {
    if (openedAt !== null) void telemetry?.streamEvent("first-event", openedAt);
    const change = parseSubmissionChange(event.data);
    if (change) void notifier.handle(change);
  };
  source.addEventListener("open", () => {
    openedAt = Date.now();
    void telemetry?.streamEvent("connected");
  });
  source.addEventListener("submission", onChange as EventListener);
  source.addEventListener("message", onChange as EventListener);
  return () => {
    source.close();
    notifier.stop();
  };
}
