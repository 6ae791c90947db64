import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import { inlineThemeBoot } from "./src/shared/inlineThemeBoot";

// The pages share one theme script, put inline into each at build time.
function themeBoot(): Plugin {
  const file = resolve(__dirname, "src/shared/themeBoot.js");
  return {
    name: "orrery-theme-boot",
    transformIndexHtml: {
      order: "pre",
      handler: (html) => inlineThemeBoot(html, readFileSync(file, "utf8")),
    },
  };
}

// Pages are served from the executable's own scheme, so the build writes plain relative-free
// absolute paths ("/assets/...") and never inlines small files: every file becomes a table entry.
export default defineConfig({
  plugins: [react(), themeBoot()],
  base: "/",
  build: {
    outDir: resolve(__dirname, "../dist/eval-ui"),
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rollupOptions: {
      input: {
        main: resolve(__dirname, "index.html"),
        lifecycle: resolve(__dirname, "lifecycle.html"),
        preferences: resolve(__dirname, "preferences.html"),
      },
      output: {
        // The user-interface runtime shared by every page gets a chunk of its own.
        manualChunks(id) {
          if (/[\\/]node_modules[\\/](react|react-dom|scheduler)[\\/]/.test(id)) {
            return "globals";
          }
          // The bridge module is shared by the main and preferences pages only.
          if (/[\\/]src[\\/]shared[\\/]useDesktopBridge\.ts$/.test(id)) {
            return "useDesktopBridge";
          }
          return undefined;
        },
      },
    },
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    setupFiles: ["src/testSetup.ts"],
    // Above the longest wait a test makes (see src/testSetup.ts).
    testTimeout: 60_000,
    restoreMocks: true,
  },
});
