import { describe, expect, it } from "vitest";
import {
  classifyUpdateError,
  initialTab,
  describeLastChecked,
  downloadPercent,
  resolveTheme,
  shortcutHint,
  snoozeUntil,
  tabForShortcut,
  tabFromHash,
} from "./logic";

describe("tabs", () => {
  it.each([
    ["#privacy", "privacy"],
    ["#updates", "updates"],
    ["advanced", "advanced"],
    ["", "general"],
    ["#", "general"],
    ["#Privacy", "general"],
    ["#nothing", "general"],
  ])("fragment %j selects %s", (hash, tab) => {
    expect(tabFromHash(hash)).toBe(tab);
  });

  it.each([
    ["#privacy", "?tab=updates", "privacy"],
    ["", "?tab=updates", "updates"],
    ["#bogus", "?tab=advanced", "advanced"],
    ["", "?tab=Updates", "general"],
    ["", "", "general"],
  ])("at load fragment %j with query %j selects %s", (hash, search, tab) => {
    expect(initialTab(hash, search)).toBe(tab);
  });

  it.each([
    [{ key: "3", ctrlKey: true, metaKey: false }, "privacy"],
    [{ key: "1", ctrlKey: false, metaKey: true }, "general"],
    [{ key: "4", ctrlKey: true, metaKey: false }, "advanced"],
    [{ key: "5", ctrlKey: true, metaKey: false }, null],
    [{ key: "0", ctrlKey: true, metaKey: false }, null],
    [{ key: "3", ctrlKey: false, metaKey: false }, null],
    [{ key: "a", ctrlKey: true, metaKey: false }, null],
  ])("shortcut %j selects %s", (event, tab) => {
    expect(tabForShortcut(event)).toBe(tab);
  });

  it("shows the command key on Mac platforms only", () => {
    expect(shortcutHint(2, "MacIntel")).toBe("⌘2");
    expect(shortcutHint(2, "macintosh")).toBe("⌘2");
    expect(shortcutHint(2, "Linux x86_64")).toBe("Ctrl+2");
  });
});

describe("last check", () => {
  const now = Date.parse("2026-03-01T12:00:00Z");
  it.each([
    [null, { kind: "never" }],
    ["", { kind: "never" }],
    ["yesterday-ish", { kind: "text", text: "yesterday-ish" }],
    ["2026-03-01T11:59:01Z", { kind: "justNow" }],
    ["2026-03-01T11:58:30Z", { kind: "minutes", count: 2 }],
    ["2026-03-01T11:00:01Z", { kind: "minutes", count: 60 }],
    ["2026-03-01T09:31:00Z", { kind: "hours", count: 2 }],
  ])("%j reads as %j", (value, expected) => {
    expect(describeLastChecked(value, now)).toEqual(expected);
  });

  it("gives the local date for a check older than a day", () => {
    expect(describeLastChecked("2026-02-27T12:00:00Z", now).kind).toBe("date");
  });
});

describe("update errors", () => {
  it.each([
    ["Signature verification failed", "signature"],
    ["could not VERIFY package", "signature"],
    ["No space left on device", "disk"],
    ["error sending request: connect refused", "network"],
    ["Network unreachable", "network"],
    ["failed to fetch manifest", "network"],
    ["update cancelled", "unknown"],
    ["", "unknown"],
  ])("%j is a %s error", (message, kind) => {
    expect(classifyUpdateError(message)).toBe(kind);
  });
});

describe("numbers", () => {
  it.each([
    [1500, 3000, 50],
    [2999, 3000, 100],
    [5000, 3000, 100],
    [10, null, null],
    [10, 0, null],
  ])("%d of %j is %j percent", (bytes, total, percent) => {
    expect(downloadPercent(bytes, total)).toBe(percent);
  });

  it("snoozes for one day as UTC with milliseconds", () => {
    expect(snoozeUntil(Date.parse("2026-03-01T12:00:00.250Z"))).toBe("2026-03-02T12:00:00.250Z");
  });

  it("resolves the theme setting", () => {
    expect(resolveTheme("system", true)).toEqual({ theme: "dark", mode: "auto" });
    expect(resolveTheme("system", false)).toEqual({ theme: "light", mode: "auto" });
    expect(resolveTheme("dark", false)).toEqual({ theme: "dark", mode: "dark" });
  });
});
