// Rules of the preferences page that need no rendering.

export const TABS = ["general", "updates", "privacy", "advanced"] as const;
export type TabKey = (typeof TABS)[number];

export const TAB_ICONS: Record<TabKey, string> = {
  general: "⚙",
  updates: "↻",
  privacy: "⚓",
  advanced: "⁂",
};

export const MAKER_SITE = "https://www.zezud.com";
export const DOWNLOAD_PAGE = `${MAKER_SITE}/download`;

export function isTab(value: string): value is TabKey {
  return (TABS as readonly string[]).includes(value);
}

// The fragment without its "#"; anything but one of the four keys means General.
export function tabFromHash(hash: string): TabKey {
  const key = hash.startsWith("#") ? hash.slice(1) : hash;
  return isTab(key) ? key : "general";
}

// At load a valid fragment wins; a window opened for a tab names it in the query instead.
export function initialTab(hash: string, search: string): TabKey {
  const key = hash.startsWith("#") ? hash.slice(1) : hash;
  if (isTab(key)) return key;
  const asked = new URLSearchParams(search).get("tab") ?? "";
  return isTab(asked) ? asked : "general";
}

// Ctrl or Cmd with 1 to 4; null for every other key.
export function tabForShortcut(e: { key: string; ctrlKey: boolean; metaKey: boolean }): TabKey | null {
  if (!e.ctrlKey && !e.metaKey) return null;
  const digit = Number.parseInt(e.key, 10);
  if (!/^[1-4]$/.test(e.key) || Number.isNaN(digit)) return null;
  return TABS[digit - 1];
}

export function shortcutHint(digit: number, platform: string): string {
  return platform.toLowerCase().startsWith("mac") ? `⌘${digit}` : `Ctrl+${digit}`;
}

export type LastChecked =
  | { kind: "never" }
  | { kind: "text"; text: string }
  | { kind: "justNow" }
  | { kind: "minutes"; count: number }
  | { kind: "hours"; count: number }
  | { kind: "date"; text: string };

export function describeLastChecked(value: string | null | undefined, nowMs: number): LastChecked {
  if (value === null || value === undefined || value === "") return { kind: "never" };
  const then = Date.parse(value);
  if (Number.isNaN(then)) return { kind: "text", text: value };
  const ago = nowMs - then;
  if (ago < 60_000) return { kind: "justNow" };
  if (ago < 3_600_000) return { kind: "minutes", count: Math.round(ago / 60_000) };
  if (ago < 86_400_000) return { kind: "hours", count: Math.round(ago / 3_600_000) };
  return { kind: "date", text: new Date(then).toLocaleString() };
}

export type UpdateErrorKind = "signature" | "disk" | "network" | "unknown";

export function classifyUpdateError(message: string): UpdateErrorKind {
  const lower = message.toLowerCase();
  if (lower.includes("signature") || lower.includes("verify")) return "signature";
  if (lower.includes("space") || lower.includes("disk")) return "disk";
  if (lower.includes("network") || lower.includes("fetch") || lower.includes("connect")) {
    return "network";
  }
  return "unknown";
}

// Whole percent of the download, or null while the total is unknown.
export function downloadPercent(bytes: number, total: number | null): number | null {
  if (total === null || !(total > 0)) return null;
  return Math.min(100, Math.round((bytes / total) * 100));
}

export function snoozeUntil(nowMs: number): string {
  return new Date(nowMs + 86_400_000).toISOString();
}

export function errorMessage(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  return String(error);
}

// "system" follows the system; any other value is taken as it is.
export function resolveTheme(setting: string, prefersDark: boolean): { theme: string; mode: string } {
  if (setting === "system") return { theme: prefersDark ? "dark" : "light", mode: "auto" };
  return { theme: setting, mode: setting };
}

let toastSerial = 0;
export function toastId(nowMs: number = Date.now()): string {
  toastSerial += 1;
  return `t-${nowMs}-${Math.floor(Math.random() * 1e9) + toastSerial}`;
}
