// Every HTML entry sets its theme with an inline script before any module loads. These put the
// script into the real files as the build does, run each in a fresh document the way a browser
// would, and look at the root element.
import { JSDOM, VirtualConsole } from "jsdom";
import { describe, expect, it } from "vitest";
import indexHtml from "../../index.html?raw";
import lifecycleHtml from "../../lifecycle.html?raw";
import preferencesHtml from "../../preferences.html?raw";
import { THEME_BOOT_MARKER, inlineThemeBoot } from "./inlineThemeBoot";
import themeBoot from "./themeBoot.js?raw";

type Stored = string | null | "throws";

interface System {
  dark?: boolean;
  moreContrast?: boolean;
  // "missing": no matchMedia at all; "throws": every query fails.
  media?: "missing" | "throws";
}

interface Outcome {
  theme?: string;
  themeMode?: string;
  contrast?: string;
  errors: string[];
}

const ENTRIES: Record<string, string> = {
  "index.html": indexHtml,
  "lifecycle.html": lifecycleHtml,
  "preferences.html": preferencesHtml,
};

function runEntry(file: string, stored: Stored, system: System = {}): Outcome {
  const html = inlineThemeBoot(ENTRIES[file], themeBoot);
  const errors: string[] = [];
  const virtualConsole = new VirtualConsole();
  virtualConsole.on("jsdomError", (error) => errors.push(String(error.message ?? error)));
  const dom = new JSDOM(html, {
    url: "http://localhost/",
    runScripts: "dangerously",
    virtualConsole,
    beforeParse(window) {
      if (stored === "throws") {
        Object.defineProperty(window, "localStorage", {
          configurable: true,
          get() {
            throw new window.DOMException("The operation is insecure.", "SecurityError");
          },
        });
      } else if (stored !== null) {
        window.localStorage.setItem("orrery-theme", stored);
      }
      if (system.media === "missing") {
        Object.defineProperty(window, "matchMedia", { configurable: true, value: undefined });
        return;
      }
      Object.defineProperty(window, "matchMedia", {
        configurable: true,
        value: (query: string) => {
          if (system.media === "throws") throw new Error("no media queries here");
          const matches =
            (query === "(prefers-color-scheme: dark)" && system.dark === true) ||
            (query === "(prefers-contrast: more)" && system.moreContrast === true);
          return { matches, media: query };
        },
      });
    },
  });
  const { theme, themeMode, contrast } = dom.window.document.documentElement.dataset;
  dom.window.close();
  return { theme, themeMode, contrast, errors };
}

describe.each(Object.keys(ENTRIES))("inline theme script of %s", (file) => {
  it.each<[string, Stored, System, string, string]>([
    ["stored dark on a light system", "dark", { dark: false }, "dark", "dark"],
    ["stored light on a dark system", "light", { dark: true }, "light", "light"],
    ["stored auto on a dark system", "auto", { dark: true }, "dark", "auto"],
    ["garbage on a dark system", "garbage", { dark: true }, "dark", "auto"],
    ["garbage on a light system", "garbage", { dark: false }, "light", "auto"],
    ["nothing stored on a dark system", null, { dark: true }, "dark", "auto"],
    ["a throwing storage on a dark system", "throws", { dark: true }, "dark", "auto"],
    ["a throwing storage on a light system", "throws", { dark: false }, "light", "auto"],
    ["garbage without media queries", "garbage", { media: "missing" }, "light", "auto"],
  ])("%s", (_name, stored, system, theme, themeMode) => {
    const seen = runEntry(file, stored, system);
    expect(seen.errors).toEqual([]);
    expect(seen.theme).toBe(theme);
    expect(seen.themeMode).toBe(themeMode);
    expect(seen.contrast).toBeUndefined();
  });

  it("falls back to the light theme when the system's media queries fail", () => {
    const seen = runEntry(file, "auto", { media: "throws" });
    expect(seen.errors).toEqual([]);
    expect(seen.theme).toBe("light");
  });

  it("asks for more contrast when the system does", () => {
    const seen = runEntry(file, "dark", { dark: true, moreContrast: true });
    expect(seen.errors).toEqual([]);
    expect(seen.theme).toBe("dark");
    expect(seen.themeMode).toBe("dark");
    expect(seen.contrast).toBe("more");
  });
});

describe("HTML entries", () => {
  it.each(Object.keys(ENTRIES))("%s holds no placeholder text where code belongs", (file) => {
    expect(ENTRIES[file]).not.toMatch(/__[A-Z]+__/);
  });

  it.each(Object.keys(ENTRIES))("%s holds the theme marker once, in its head", (file) => {
    const html = ENTRIES[file];
    const at = html.indexOf(THEME_BOOT_MARKER);
    expect(at).toBeGreaterThan(0);
    expect(html.indexOf(THEME_BOOT_MARKER, at + 1)).toBe(-1);
    expect(at).toBeLessThan(html.indexOf("</head>"));
  });

  it("refuses a page without the marker and a script that would close its element", () => {
    expect(() => inlineThemeBoot("<head></head>", themeBoot)).toThrow(/marker/);
    expect(() => inlineThemeBoot(THEME_BOOT_MARKER, "var a = '</script>';")).toThrow(/closing/);
  });
});
