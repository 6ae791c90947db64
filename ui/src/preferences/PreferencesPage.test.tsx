import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { deferred } from "../lifecycle/testing";
import { installDesktop, removeDesktop, settingsStore } from "../shared/testing";
import "./i18n";
import { PreferencesPage } from "./PreferencesPage";

function openAt(hash: string) {
  window.history.replaceState({}, "", `/preferences.html${hash}`);
  return render(<PreferencesPage />);
}

// Tabs load on demand: a loaded machine may take seconds to bring one in.
const LAZY_TAB_MS = 15_000;
const heading = () => screen.findByRole("heading", { level: 2 }, { timeout: LAZY_TAB_MS });
const button = (name: string | RegExp) => screen.getByRole("button", { name });
const toggle = (name: string) => screen.getByRole("switch", { name });
// As a user does: open the drop-down, then click the option in its list.
const pick = (name: string, option: string) => {
  fireEvent.click(screen.getByRole("combobox", { name }));
  fireEvent.click(within(screen.getByRole("listbox", { name })).getByRole("option", { name: option }));
};

const METADATA = { version: "1.0.68", build: "20260301", commit: "abc1234", target: "linux", arch: "x86_64" };

function desktop(extra: Record<string, (args?: Record<string, unknown>) => unknown> = {}, initial = {}) {
  const store = settingsStore(initial);
  const loom = installDesktop({ ...store.answers, get_app_metadata: () => METADATA, ...extra });
  return { store, loom };
}

beforeEach(() => {
  removeDesktop();
  window.localStorage.clear();
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
});

afterEach(() => {
  cleanup();
  removeDesktop();
});

describe("tabs", () => {
  it.each([
    ["#privacy", "Privacy"],
    ["#advanced", "Advanced"],
    ["", "General"],
    ["#bogus", "General"],
  ])("the fragment %j opens %s", async (hash, name) => {
    openAt(hash);
    expect((await heading()).textContent).toBe(name);
    expect(screen.getByRole("button", { current: "page" }).textContent).toContain(name);
  });

  it("opens the tab of the query when the fragment names none", async () => {
    window.history.replaceState({}, "", "/preferences.html?tab=updates");
    render(<PreferencesPage />);
    expect((await heading()).textContent).toBe("Updates");
    expect(window.location.hash).toBe("#updates");
  });

  it("replaces an unknown fragment and follows clicks without history entries", async () => {
    const length = window.history.length;
    openAt("#bogus");
    await heading();
    expect(window.location.hash).toBe("#general");
    fireEvent.click(button(/Updates/));
    expect((await heading()).textContent).toBe("Updates");
    expect(window.location.hash).toBe("#updates");
    expect(window.history.length).toBe(length);
  });

  it("follows a changed fragment", async () => {
    openAt("#general");
    await heading();
    window.history.replaceState({}, "", "/preferences.html#advanced");
    act(() => void window.dispatchEvent(new HashChangeEvent("hashchange")));
    await waitFor(async () => expect((await heading()).textContent).toBe("Advanced"));
  });

  it("selects tabs with Control and a digit from 1 to 4 only", async () => {
    openAt("");
    await heading();
    const event = new KeyboardEvent("keydown", { key: "3", ctrlKey: true, cancelable: true });
    act(() => void window.dispatchEvent(event));
    expect(event.defaultPrevented).toBe(true);
    await waitFor(async () => expect((await heading()).textContent).toBe("Privacy"));
    const five = new KeyboardEvent("keydown", { key: "5", ctrlKey: true, cancelable: true });
    act(() => void window.dispatchEvent(five));
    act(() => void window.dispatchEvent(new KeyboardEvent("keydown", { key: "2" })));
    expect(five.defaultPrevented).toBe(false);
    expect((await heading()).textContent).toBe("Privacy");
  });

  it("names the sidebar and shows the shortcut hints", async () => {
    openAt("");
    await heading();
    const nav = screen.getByRole("navigation", { name: "Zezud Loom — Preferences" });
    expect(within(nav).getByText("Zezud Loom")).toBeTruthy();
    expect(within(nav).getAllByRole("button").map((b) => b.textContent)).toEqual(
      ["⚙GeneralCtrl+1", "↻UpdatesCtrl+2", "⚓PrivacyCtrl+3", "⁂AdvancedCtrl+4"],
    );
  });
});

describe("update trigger from the menu", () => {
  it("switches to Updates without a check, then checks once per event", async () => {
    const { loom } = desktop({ check_for_updates: () => ({ available: false, version: null, notes: null }) });
    openAt("#privacy");
    await heading();
    await waitFor(() => expect(loom.listenerCount("preferences-trigger-check")).toBe(1));
    act(() => loom.emit("preferences-trigger-check", null));
    await waitFor(async () => expect((await heading()).textContent).toBe("Updates"));
    await screen.findByTestId("current-version");
    expect(loom.commands()).not.toContain("check_for_updates");

    act(() => loom.emit("preferences-trigger-check", null));
    await waitFor(() => expect(loom.commands().filter((c) => c === "check_for_updates")).toHaveLength(1));
    await screen.findByText("Zezud Loom is up to date.", { selector: "[data-testid=status-line]" });
    act(() => loom.emit("preferences-trigger-check", null));
    await waitFor(() => expect(loom.commands().filter((c) => c === "check_for_updates")).toHaveLength(2));
  });

  it("selects a tab named by the window's event and ignores other payloads", async () => {
    const { loom } = desktop();
    openAt("");
    await heading();
    await waitFor(() => expect(loom.listenerCount("preferences-select-tab")).toBe(1));
    act(() => loom.emit("preferences-select-tab", "bogus"));
    act(() => loom.emit("preferences-select-tab", 3));
    expect((await heading()).textContent).toBe("General");
    act(() => loom.emit("preferences-select-tab", "advanced"));
    await waitFor(async () => expect((await heading()).textContent).toBe("Advanced"));
    expect(window.location.hash).toBe("#advanced");
  });

  it("stops listening when the page goes away", async () => {
    const { loom } = desktop();
    const page = openAt("");
    await waitFor(() => expect(loom.listenerCount("preferences-trigger-check")).toBe(1));
    await waitFor(() => expect(loom.listenerCount("preferences-select-tab")).toBe(1));
    page.unmount();
    expect(loom.listenerCount("preferences-trigger-check")).toBe(0);
    expect(loom.listenerCount("preferences-select-tab")).toBe(0);
  });
});

describe("settings round trip", () => {
  it("writes a switch and shows what the store then holds", async () => {
    const { loom, store } = desktop();
    openAt("#privacy");
    await heading();
    await waitFor(() => expect(loom.commands()).toContain("get_settings"));
    fireEvent.click(toggle("Send optional usage telemetry"));
    await waitFor(() => expect(toggle("Send optional usage telemetry")).toHaveProperty("checked", true));
    expect(store.document.privacy).toMatchObject({ telemetry_enabled: true });
    expect(loom.calls.filter((c) => c.command !== "get_app_metadata")).toEqual([
      { command: "get_settings", args: undefined },
      { command: "set_setting", args: { key: "privacy.telemetryEnabled", value: true } },
      { command: "get_settings", args: undefined },
    ]);
  });

  it("shows a toast for a refused write and keeps the stored value", async () => {
    desktop({ set_setting: () => Promise.reject("Command set_setting not allowed by ACL") });
    openAt("#privacy");
    await heading();
    fireEvent.click(toggle("Send anonymized crash reports"));
    expect((await screen.findByRole("alert")).textContent).toBe("Couldn't update crash reporting.");
    expect(toggle("Send anonymized crash reports")).toHaveProperty("checked", false);
  });

  it("sets launch at login through the command, then the setting", async () => {
    const { loom } = desktop({ set_autostart: () => null });
    openAt("");
    await heading();
    await waitFor(() => expect(toggle("Launch Zezud Loom at login")).toHaveProperty("disabled", false));
    fireEvent.click(toggle("Launch Zezud Loom at login"));
    await waitFor(() => expect(toggle("Launch Zezud Loom at login")).toHaveProperty("checked", true));
    const writes = loom.calls.filter((c) => c.command === "set_autostart" || c.command === "set_setting");
    expect(writes).toEqual([
      { command: "set_autostart", args: { enabled: true } },
      { command: "set_setting", args: { key: "general.launchAtLogin", value: true } },
    ]);
  });

  it("puts launch at login back with a toast when the command is missing", async () => {
    const { loom } = desktop();
    openAt("");
    await heading();
    fireEvent.click(toggle("Launch Zezud Loom at login"));
    const alert = await screen.findByRole("alert");
    expect(alert.textContent).toContain(
      "Couldn't change launch at login. Your administrator may have disabled this.",
    );
    expect(loom.commands()).not.toContain("set_setting");
    await waitFor(() => expect(toggle("Launch Zezud Loom at login")).toHaveProperty("checked", false));
    fireEvent.click(within(alert).getByRole("button", { name: "Open System Settings" }));
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("writes the lifecycle default and describes it in the tooltip", async () => {
    const { store } = desktop({}, { loom: { lifecycleDefault: "use-existing" } });
    openAt("#advanced");
    await heading();
    const select = screen.getByRole("combobox", { name: "Loom lifecycle default" });
    await waitFor(() => expect(select).toHaveProperty("value", "use-existing"));
    expect(select.getAttribute("title")).toBe(
      "Always switch to the running instance — no modal, no extra sidecar.",
    );
    pick("Loom lifecycle default", "Run alongside");
    await waitFor(() => expect(store.document.loom).toEqual({ lifecycleDefault: "run-alongside" }));
    await waitFor(() =>
      expect(select.getAttribute("title")).toBe("Start this app's sidecar on a fresh port; both instances coexist."),
    );
  });

  it("writes the log level chosen by keyboard", async () => {
    const { loom, store } = desktop();
    openAt("#advanced");
    await heading();
    const select = screen.getByRole("combobox", { name: "Log level" });
    await waitFor(() => expect(select).toHaveProperty("disabled", false));
    act(() => select.focus());
    for (const key of ["ArrowDown", "ArrowDown", "Enter"]) fireEvent.keyDown(select, { key });
    await waitFor(() => expect(select).toHaveProperty("value", "debug"));
    expect(store.document.advanced).toEqual({ log_level: "debug" });
    expect(loom.calls.filter((c) => c.command === "set_setting")).toEqual([
      { command: "set_setting", args: { key: "advanced.logLevel", value: "debug" } },
    ]);
    // The value it holds chosen again writes nothing.
    pick("Log level", "Debug");
    expect(loom.commands().filter((c) => c === "set_setting")).toHaveLength(1);
  });

  it("a drop-down's label gives it the focus without opening its list", async () => {
    desktop();
    openAt("#advanced");
    await heading();
    const select = screen.getByRole("combobox", { name: "Log level" });
    await waitFor(() => expect(select).toHaveProperty("disabled", false));
    fireEvent.click(screen.getByText("Log level", { selector: "label" }));
    expect(document.activeElement).toBe(select);
    expect(select.getAttribute("aria-expanded")).toBe("false");
    expect(screen.queryByRole("listbox")).toBeNull();
    // The drop-down itself still opens on a click.
    fireEvent.click(select);
    expect(select.getAttribute("aria-expanded")).toBe("true");
  });

  it.each([
    ["Log level", "Trace", "info", "Couldn't update log level."],
    ["Loom lifecycle default", "Use existing instance", "ask", "Couldn't update loom lifecycle default."],
  ])("a refused %s keeps the stored value and says so", async (name, option, stored, text) => {
    const { loom } = desktop({ set_setting: () => Promise.reject("Command set_setting not allowed by ACL") });
    openAt("#advanced");
    await heading();
    await waitFor(() => expect(screen.getByRole("combobox", { name })).toHaveProperty("disabled", false));
    pick(name, option);
    expect((await screen.findByRole("alert")).textContent).toBe(text);
    expect(loom.commands()).toContain("set_setting");
    expect(screen.getByRole("combobox", { name })).toHaveProperty("value", stored);
  });

  it("resets after confirmation and tells so", async () => {
    const { store } = desktop({ set_autostart: () => null }, { advanced: { log_level: "trace" } });
    openAt("#advanced");
    await heading();
    await waitFor(() => expect(screen.getByRole("combobox", { name: "Log level" })).toHaveProperty("value", "trace"));
    fireEvent.click(button("Reset all preferences…"));
    const dialog = screen.getByRole("dialog", { name: "Reset all preferences?" });
    expect(document.activeElement).toBe(within(dialog).getByRole("button", { name: "Cancel" }));
    fireEvent.click(within(dialog).getByRole("button", { name: "Reset" }));
    expect((await screen.findByRole("status")).textContent).toBe("Preferences reset to defaults.");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(store.document.advanced).toEqual({ log_level: "info" });
    await waitFor(() => expect(screen.getByRole("combobox", { name: "Log level" })).toHaveProperty("value", "info"));
  });

  const REFUSAL = "cannot remove /home/ana/.config/autostart/com.quellcraft.desktop.desktop: Permission denied";
  it.each<[string, () => unknown, "status" | "alert", string]>([
    ["the command succeeds", () => null, "status", "Preferences reset to defaults."],
    [
      "the command fails",
      () => Promise.reject(REFUSAL),
      "alert",
      `Preferences reset to defaults, but launch at login could not be turned off: ${REFUSAL}`,
    ],
  ])("a reset turns launch at login off by the switch's command; %s", async (_, answer, role, text) => {
    const { loom, store } = desktop({ set_autostart: answer }, { general: { launch_at_login: true } });
    openAt("#advanced");
    await heading();
    fireEvent.click(button("Reset all preferences…"));
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Reset" }));
    expect((await screen.findByRole(role)).textContent).toBe(text);
    const writes = loom.calls.filter((c) => ["reset_settings", "set_autostart", "set_setting"].includes(c.command));
    expect(writes).toEqual([
      { command: "reset_settings", args: undefined },
      { command: "set_autostart", args: { enabled: false } },
    ]);
    expect(store.document.general).toMatchObject({ launch_at_login: false });
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("applies the theme setting to the document", async () => {
    desktop({}, { general: { theme: "dark" } });
    openAt("");
    await heading();
    await waitFor(() => expect(document.documentElement.dataset.themeMode).toBe("dark"));
    expect(document.documentElement.dataset.theme).toBe("dark");
  });
});

describe("what the desktop refuses", () => {
  it.each([
    ["#privacy", "Open logs folder", "open_logs_folder", "Couldn't open logs folder."],
    ["#advanced", "Reveal in Finder", "reveal_settings_file", "Couldn't open settings file."],
  ])("on %s, %j whose opener fails shows its toast", async (hash, name, command, text) => {
    const failure = "gio: file:///x: Failed to find default application for content type 'inode/directory'";
    const { loom } = desktop({ [command]: () => Promise.reject(failure) });
    openAt(hash);
    await heading();
    fireEvent.click(button(name));
    expect((await screen.findByRole("alert")).textContent).toBe(text);
    expect(loom.commands()).toContain(command);
  });

  it("puts launch at login back with a toast when the system refuses it", async () => {
    const refusal = "could not write /home/u/.config/autostart/com.quellcraft.desktop.desktop: Not a directory";
    const { loom } = desktop({ set_autostart: () => Promise.reject(refusal) });
    openAt("");
    await heading();
    await waitFor(() => expect(toggle("Launch Zezud Loom at login")).toHaveProperty("disabled", false));
    fireEvent.click(toggle("Launch Zezud Loom at login"));
    const alert = await screen.findByRole("alert");
    expect(alert.textContent).toContain(
      "Couldn't change launch at login. Your administrator may have disabled this.",
    );
    await waitFor(() => expect(toggle("Launch Zezud Loom at login")).toHaveProperty("checked", false));
    expect(loom.commands()).not.toContain("set_setting");
  });
});

describe("dialogs hold the keyboard", () => {
  // As a real click does, the press gives the button the focus first.
  const pressButton = (name: string) => {
    const target = button(name);
    act(() => target.focus());
    fireEvent.click(target);
  };
  const UPDATE = { available: true, version: "1.1.0", notes: null };
  const dialogs: Array<[string, string, () => Promise<HTMLElement>, string]> = [
    [
      "the home-folder warning",
      "",
      async () => {
        await waitFor(() => expect(button("Choose folder…")).toHaveProperty("disabled", false));
        pressButton("Choose folder…");
        return screen.findByRole("dialog", { name: "This is your home directory" });
      },
      "Choose folder…",
    ],
    [
      "the update dialog",
      "#updates",
      async () => {
        await screen.findByTestId("current-version");
        pressButton("Check for updates");
        return screen.findByRole("dialog", { name: "Update available" });
      },
      "Check for updates",
    ],
    [
      "the reset confirmation",
      "#advanced",
      async () => {
        pressButton("Reset all preferences…");
        return screen.findByRole("dialog", { name: "Reset all preferences?" });
      },
      "Reset all preferences…",
    ],
  ];

  const press = (key: string, shiftKey = false) =>
    fireEvent.keyDown(document.activeElement ?? document.body, { key, shiftKey });

  it.each(dialogs)("%s keeps Tab inside and closes on Escape or the dimmed area", async (_, hash, open, opener) => {
    desktop({
      pick_default_project_folder: () => ({ path: "/home/ana", classification: { kind: "home_root" } }),
      check_for_updates: () => UPDATE,
    });
    openAt(hash);
    await heading();

    let dialog = await open();
    expect(dialog.contains(document.activeElement)).toBe(true);
    const buttons = within(dialog).getAllByRole("button");
    expect(buttons.length).toBeGreaterThan(1);
    // Tab goes round the dialog's own buttons and never to the page behind it.
    const visited: Element[] = [];
    for (let i = 0; i < buttons.length + 1; i += 1) {
      press("Tab");
      expect(dialog.contains(document.activeElement)).toBe(true);
      visited.push(document.activeElement!);
    }
    expect(new Set(visited)).toEqual(new Set(buttons));
    expect(visited[buttons.length]).toBe(visited[0]);
    act(() => buttons[0].focus());
    press("Tab", true);
    expect(document.activeElement).toBe(buttons[buttons.length - 1]);
    // Focus put behind the dimmed area comes back.
    act(() => button(/General/).focus());
    expect(dialog.contains(document.activeElement)).toBe(true);

    // Escape closes it from wherever the key comes, and the focus goes back to the opener.
    fireEvent.keyDown(button(/General/), { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(button(opener));

    // A click inside keeps it; a click on the dimmed area closes it.
    dialog = await open();
    fireEvent.mouseDown(within(dialog).getByRole("heading", { level: 3 }));
    fireEvent.click(within(dialog).getByRole("heading", { level: 3 }));
    fireEvent.mouseDown(dialog);
    fireEvent.click(screen.getByTestId("backdrop"));
    expect(screen.getByRole("dialog")).toBe(dialog);
    fireEvent.mouseDown(screen.getByTestId("backdrop"));
    fireEvent.click(screen.getByTestId("backdrop"));
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});

describe("default project folder", () => {
  it("warns about the home folder and writes it only when told to", async () => {
    const { store } = desktop({
      pick_default_project_folder: () => ({ path: "/home/ana", classification: { kind: "home_root" } }),
    });
    openAt("");
    await heading();
    await waitFor(() => expect(button("Choose folder…")).toHaveProperty("disabled", false));
    fireEvent.click(button("Choose folder…"));
    const dialog = await screen.findByRole("dialog", { name: "This is your home directory" });
    expect(document.activeElement).toBe(within(dialog).getByRole("button", { name: "Pick again" }));
    expect(within(dialog).getByText("/home/ana").getAttribute("title")).toBe("/home/ana");
    expect(store.document.general).toMatchObject({ default_project_folder: "/home/ana/Projects" });
    // A long path may be cut short in its row; its tooltip holds the whole of it.
    expect(screen.getByText("/home/ana/Projects").getAttribute("title")).toBe("/home/ana/Projects");
    fireEvent.click(within(dialog).getByRole("button", { name: "Use this anyway" }));
    await waitFor(() => expect(store.document.general).toMatchObject({ default_project_folder: "/home/ana" }));
    expect(await screen.findByText("/home/ana")).toBeTruthy();
  });

  it("closes the warning with Escape without writing", async () => {
    const { loom } = desktop({
      pick_default_project_folder: () => ({ path: "/home/ana/.claude", classification: { kind: "personal_scope" } }),
    });
    openAt("");
    await heading();
    await waitFor(() => expect(button("Choose folder…")).toHaveProperty("disabled", false));
    fireEvent.click(button("Choose folder…"));
    const dialog = await screen.findByRole("dialog", { name: "This is a personal-scope folder" });
    fireEvent.keyDown(dialog, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(loom.commands()).not.toContain("set_setting");
  });

  it("writes an ordinary folder at once and reports a failed picker", async () => {
    const picks = [
      () => ({ path: "/work/app", classification: { kind: "project_root", has_git: true, remote_url: null } }),
      () => Promise.reject("folder picker channel closed: gone"),
    ];
    const { store } = desktop({ pick_default_project_folder: () => picks.shift()!() });
    openAt("");
    await heading();
    await waitFor(() => expect(button("Choose folder…")).toHaveProperty("disabled", false));
    fireEvent.click(button("Choose folder…"));
    await waitFor(() => expect(store.document.general).toMatchObject({ default_project_folder: "/work/app" }));
    fireEvent.click(button("Choose folder…"));
    expect((await screen.findByRole("alert")).textContent).toBe("Couldn't open folder picker.");
  });
});

describe("scrolling", () => {
  it("opens each tab at its top", async () => {
    desktop();
    openAt("#advanced");
    await heading();
    const column = screen.getByRole("main");
    column.scrollTop = 400;
    fireEvent.click(button(/Updates/));
    expect((await heading()).textContent).toBe("Updates");
    expect(column.scrollTop).toBe(0);
  });
});

describe("updates tab", () => {
  it("shows a packaged install's notice in place of channels, automatic checks and the check", async () => {
    const notice = "Updates of this install come from the package manager.";
    const { loom } = desktop({
      get_app_metadata: () => ({ ...METADATA, updateNotice: notice }),
      check_for_updates: () => ({ available: true, version: "1.1.0", notes: null }),
    });
    openAt("#updates");
    expect((await screen.findByTestId("update-notice")).textContent).toBe(notice);
    expect(screen.getByTestId("current-version").textContent).toBe("1.0.68");
    expect(screen.queryByRole("button", { name: "Check for updates" })).toBeNull();
    expect(screen.queryByRole("switch", { name: "Check for updates automatically" })).toBeNull();
    expect(screen.queryByText("Update channel")).toBeNull();
    // The menu's "Check for Updates…" lands here too; the notice is its answer.
    await waitFor(() => expect(loom.listenerCount("preferences-trigger-check")).toBe(1));
    act(() => loom.emit("preferences-trigger-check", null));
    act(() => loom.emit("preferences-trigger-check", null));
    await act(async () => {});
    expect(screen.getByTestId("update-notice").textContent).toBe(notice);
    expect(loom.commands()).not.toContain("check_for_updates");
  });

  it("shows the version alone and an empty build when the build is empty", async () => {
    desktop({ get_app_metadata: () => ({ ...METADATA, build: "" }) });
    openAt("#updates");
    await waitFor(() => expect(screen.getByTestId("current-version").textContent).toBe("1.0.68"));
    expect(screen.getByTestId("about-build").textContent).toBe("");
    expect(screen.getByTestId("about-commit").textContent).toBe("abc1234");
    expect(screen.getByTestId("last-checked").textContent).toBe("Never");
  });

  it("shows unknown values when the metadata cannot be read", async () => {
    desktop({ get_app_metadata: () => Promise.reject("Command get_app_metadata not found") });
    openAt("#updates");
    await screen.findByTestId("current-version");
    expect(screen.getByTestId("current-version").textContent).toBe("(unknown)");
    expect(screen.getByTestId("about-build").textContent).toBe("(unknown)");
  });

  it.each([
    ["error sending request: connect refused", "Couldn't reach the update server. Check your connection and try again."],
    ["minisign signature mismatch", "Update signature invalid — refusing to install."],
    ["Command check_for_updates not found", "Command check_for_updates not found"],
  ])("a failed check %j reads %j and offers a retry", async (message, text) => {
    const { loom } = desktop({ check_for_updates: () => Promise.reject(message), open_logs_folder: () => null });
    openAt("#updates");
    await screen.findByTestId("current-version");
    fireEvent.click(button("Check for updates"));
    expect((await screen.findByTestId("status-line")).textContent).toBe(text);
    fireEvent.click(button("View logs"));
    fireEvent.click(button("Try again"));
    await waitFor(() => expect(loom.commands().filter((c) => c === "check_for_updates")).toHaveLength(2));
    expect(loom.commands()).toContain("open_logs_folder");
  });

  it("ignores a second check while one runs", async () => {
    const reply = deferred<unknown>();
    const { loom } = desktop({ check_for_updates: () => reply.promise });
    openAt("#updates");
    await screen.findByTestId("current-version");
    fireEvent.click(button("Check for updates"));
    expect(button("Checking…")).toHaveProperty("disabled", true);
    fireEvent.click(button("Checking…"));
    await act(async () => reply.resolve({ available: false, version: null, notes: null }));
    expect(loom.commands().filter((c) => c === "check_for_updates")).toHaveLength(1);
    expect((await screen.findByRole("status")).textContent).toBe("Zezud Loom is up to date.");
  });

  it("installs an offered update with progress and offers the restart", async () => {
    const install = deferred<unknown>();
    const { loom } = desktop({
      check_for_updates: () => ({ available: true, version: "1.1.0", notes: null }),
      download_and_install_update: () => install.promise,
      restart_app: () => Promise.reject(""),
    });
    openAt("#updates");
    await screen.findByTestId("current-version");
    fireEvent.click(button("Check for updates"));
    const dialog = await screen.findByRole("dialog", { name: "Update available" });
    expect(within(dialog).getByText("Version 1.1.0")).toBeTruthy();
    expect(within(dialog).getByText("Release notes not provided.")).toBeTruthy();
    expect(screen.getByTestId("status-line").textContent).toBe("Update available: 1.1.0");
    fireEvent.click(within(dialog).getByRole("button", { name: "Install now" }));
    expect(within(dialog).getByTestId("progress-text").textContent).toBe("Preparing update…");
    await waitFor(() => expect(loom.listenerCount("updater://progress")).toBe(1));
    act(() => loom.emit("updater://progress", { bytes: 1000, total: 3000 }));
    expect(within(dialog).getByTestId("progress-text").textContent).toBe("Downloading update… (33%)");
    await act(async () => install.resolve(null));
    expect(within(dialog).getByText("Restart required to finish installing.")).toBeTruthy();
    fireEvent.click(within(dialog).getByRole("button", { name: "Restart now" }));
    expect((await screen.findByRole("alert")).textContent).toBe("Couldn't restart Zezud Loom.");
  });

  it("tells of its own download, never that it is up to date, when checked while it runs and after", async () => {
    const install = deferred<unknown>();
    // The updater's answers: busy while the download runs, the same release again after it.
    let answer: unknown = { available: true, version: "1.1.0", notes: null };
    const { loom } = desktop({
      check_for_updates: () => answer,
      download_and_install_update: () => install.promise,
    });
    openAt("#updates");
    await screen.findByTestId("current-version");
    fireEvent.click(button("Check for updates"));
    const dialog = await screen.findByRole("dialog");
    fireEvent.click(within(dialog).getByRole("button", { name: "Install now" }));
    // Escape closes the dialog; the download goes on.
    fireEvent.keyDown(dialog, { key: "Escape" });
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());

    answer = { available: false, version: null, notes: null };
    fireEvent.click(button("Check for updates"));
    await waitFor(() => expect(screen.getByTestId("status-line").textContent).toBe("Downloading update…"));
    expect(screen.queryByText("Zezud Loom is up to date.")).toBeNull();

    await act(async () => install.resolve(null));
    expect(screen.getByTestId("status-line").textContent).toBe("Restart required to finish installing.");
    answer = { available: true, version: "1.1.0", notes: null };
    fireEvent.click(button("Check for updates"));
    await waitFor(() => expect(loom.commands().filter((c) => c === "check_for_updates")).toHaveLength(3));
    await waitFor(() => expect(button("Check for updates")).toHaveProperty("disabled", false));
    expect(screen.getByTestId("status-line").textContent).toBe("Restart required to finish installing.");
    expect(screen.queryByText("Zezud Loom is up to date.")).toBeNull();
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("shows the cancellation message when a cancelled download ends", async () => {
    const install = deferred<unknown>();
    const { loom } = desktop({
      check_for_updates: () => ({ available: true, version: "1.1.0", notes: "Fixes" }),
      download_and_install_update: () => install.promise,
      cancel_update: () => null,
    });
    openAt("#updates");
    await screen.findByTestId("current-version");
    fireEvent.click(button("Check for updates"));
    const dialog = await screen.findByRole("dialog");
    fireEvent.click(within(dialog).getByRole("button", { name: "Install now" }));
    fireEvent.click(within(dialog).getByRole("button", { name: "Cancel" }));
    await waitFor(() => expect(loom.commands()).toContain("cancel_update"));
    await act(async () => install.reject("update cancelled"));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.getByTestId("status-line").textContent).toBe("update cancelled");
  });

  it("skips a version, and closes on Later even when the store refuses the snooze", async () => {
    const { store, loom } = desktop({
      check_for_updates: () => ({ available: true, version: "1.1.0", notes: null }),
    });
    openAt("#updates");
    await screen.findByTestId("current-version");
    fireEvent.click(button("Check for updates"));
    fireEvent.click(within(await screen.findByRole("dialog")).getByRole("button", { name: "Skip this version" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(store.document.updates).toMatchObject({ skipped_version: "1.1.0" });

    fireEvent.click(button("Check for updates"));
    fireEvent.click(within(await screen.findByRole("dialog")).getByRole("button", { name: "Later" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    const snooze = loom.calls.find((c) => c.args?.key === "updates.snoozedUntil");
    expect(Date.parse(String(snooze?.args?.value)) - Date.now()).toBeGreaterThan(86_000_000);
  });

  it("writes the channel and tells that no beta exists yet", async () => {
    const { store } = desktop();
    openAt("#updates");
    await screen.findByTestId("current-version");
    fireEvent.click(button("Beta"));
    expect((await screen.findByRole("status")).textContent).toBe("No beta release yet — we'll check back later.");
    expect(store.document.updates).toMatchObject({ channel: "beta" });
  });
});

describe("browser mode", () => {
  it("disables the desktop controls and keeps settings in local storage", async () => {
    openAt("");
    await heading();
    expect(screen.getByText("Browser mode")).toBeTruthy();
    expect(button("Choose folder…")).toHaveProperty("disabled", true);
    expect(toggle("Launch Zezud Loom at login")).toHaveProperty("disabled", true);
    fireEvent.click(button("Dark"));
    await waitFor(() => expect(document.documentElement.dataset.theme).toBe("dark"));
    expect(JSON.parse(window.localStorage.getItem("orrery:preferences:browser-shadow")!).general.theme).toBe("dark");
  });

  it("shows only the notice and the browser version on the Updates tab", async () => {
    openAt("#updates");
    await heading();
    expect(screen.queryByRole("button", { name: "Check for updates" })).toBeNull();
    expect(screen.getByText(/Run npm i -g orrery@latest/)).toBeTruthy();
    expect(screen.getByText("browser")).toBeTruthy();
  });

  it("hides the logs folder and shows where settings live", async () => {
    openAt("#privacy");
    await heading();
    expect(screen.queryByRole("button", { name: "Open logs folder" })).toBeNull();
    fireEvent.click(button(/Advanced/));
    expect(await screen.findByText("Stored in this browser's local storage")).toBeTruthy();
    for (const name of ["Log level", "Loom lifecycle default"]) {
      const select = screen.getByRole("combobox", { name });
      expect(select).toHaveProperty("disabled", true);
      fireEvent.click(select);
      expect(select.getAttribute("aria-expanded")).toBe("false");
    }
  });
});
