// Pure rules of the lifecycle page, kept apart from the components so they can be tested alone.

export interface DetectedInstance {
  pid: number;
  port: number;
  startedAt?: string | null;
  source?: string | null;
}

export interface InstanceRow {
  pid: number;
  port: number;
  source: string;
  sourceShort: string;
  startedAt: string;
  isSelf: boolean;
}

export type LifecycleChoice = "use-existing" | "stop-and-replace" | "run-alongside";

// The instances view is chosen only by the exact value; "Instances" shows the modal.
export function isInstancesMode(search: string): boolean {
  return new URLSearchParams(search).get("mode") === "instances";
}

export function shortSource(source: string | null | undefined): string {
  if (source === "app-shell") return "this app";
  if (source === "npx-cli") return "npx";
  return "node";
}

export function formatAge(startedAt: string | null | undefined, nowMs: number = Date.now()): string {
  if (!startedAt) return "just now";
  const then = Date.parse(startedAt);
  if (Number.isNaN(then)) return "just now";
  const s = Math.max(0, Math.round((nowMs - then) / 1000));
  if (s < 60) return `${s}s ago`;
  if (s < 3_600) return `${Math.round(s / 60)}m ago`;
  if (s < 86_400) return `${Math.round(s / 3_600)}h ago`;
  return `${Math.round(s / 86_400)}d ago`;
}

export function statusLine(instance: DetectedInstance, nowMs: number = Date.now()): string {
  return `port ${instance.port} · ${shortSource(instance.source)} · started ${formatAge(
    instance.startedAt,
    nowMs,
  )}`;
}

function textOr(value: unknown, fallback: string): string {
  return typeof value === "string" ? value : fallback;
}

export function toRow(entry: Record<string, unknown>): InstanceRow {
  return {
    pid: Number(entry.pid),
    port: Number(entry.port),
    source: textOr(entry.source, "npx-cli"),
    sourceShort: textOr(entry.source_short, "npx"),
    startedAt: textOr(entry.started_at, ""),
    isSelf: Boolean(entry.is_self),
  };
}

export function toRows(reply: unknown): InstanceRow[] {
  if (!Array.isArray(reply)) return [];
  return reply
    .filter((entry): entry is Record<string, unknown> => entry !== null && typeof entry === "object")
    .map(toRow);
}

export function rowTitle(row: InstanceRow): string {
  return `port ${row.port} · ${row.sourceShort} · ${row.pid}${row.isSelf ? "  (this app)" : ""}`;
}

// A command's failure as the user should read it: the native side rejects with the text itself.
export function errorText(err: unknown): string {
  if (typeof err === "string") return err;
  if (err instanceof Error) return err.message;
  return String(err);
}
