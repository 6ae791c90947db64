import { describe, expect, it } from "vitest";
import { formatAge, isInstancesMode, rowTitle, shortSource, toRow } from "./logic";

const NOW = Date.parse("2026-03-01T12:00:00.000Z");
const ago = (ms: number) => new Date(NOW - ms).toISOString();

describe("formatAge", () => {
  it.each([
    ["empty", "", "just now"],
    ["unparsable", "yesterday-ish", "just now"],
    ["in the future", ago(-5_000), "0s ago"],
    ["59.4 s", ago(59_400), "59s ago"],
    ["59.6 s", ago(59_600), "1m ago"],
    ["90 s", ago(90_000), "2m ago"],
    ["59 min 29 s", ago(3_569_000), "59m ago"],
    ["one hour", ago(3_600_000), "1h ago"],
    ["2.5 h", ago(9_000_000), "3h ago"],
    ["one day", ago(86_400_000), "1d ago"],
    ["ten days", ago(864_000_000), "10d ago"],
  ])("%s gives %s", (_label, startedAt, expected) => {
    expect(formatAge(startedAt, NOW)).toBe(expected);
  });

  it("treats a missing value as just now", () => {
    expect(formatAge(null, NOW)).toBe("just now");
    expect(formatAge(undefined, NOW)).toBe("just now");
  });
});

describe("isInstancesMode", () => {
  it.each([
    ["?mode=instances", true],
    ["?foo=1&mode=instances", true],
    ["", false],
    ["?mode=Instances", false],
    ["?mode=INSTANCES", false],
    ["?mode=modal", false],
    ["?mode=", false],
  ])("%s → %s", (search, expected) => {
    expect(isInstancesMode(search)).toBe(expected);
  });
});

describe("rows", () => {
  it("maps an entry with every member", () => {
    const row = toRow({
      pid: 42,
      port: 7000,
      source: "app-shell",
      source_short: "this app",
      started_at: "2026-03-01T11:00:00Z",
      is_self: true,
    });
    expect(row).toEqual({
      pid: 42,
      port: 7000,
      source: "app-shell",
      sourceShort: "this app",
      startedAt: "2026-03-01T11:00:00Z",
      isSelf: true,
    });
    expect(rowTitle(row)).toBe("port 7000 · this app · 42  (this app)");
  });

  it("fills absent and null members with their defaults", () => {
    const row = toRow({ pid: 7, port: 8000, source: null, is_self: null });
    expect(row).toEqual({
      pid: 7,
      port: 8000,
      source: "npx-cli",
      sourceShort: "npx",
      startedAt: "",
      isSelf: false,
    });
    expect(rowTitle(row)).toBe("port 8000 · npx · 7");
  });

  it("shortens the source of a detected instance", () => {
    expect(shortSource("app-shell")).toBe("this app");
    expect(shortSource("npx-cli")).toBe("npx");
    expect(shortSource("node-direct")).toBe("node");
    expect(shortSource(undefined)).toBe("node");
  });
});
