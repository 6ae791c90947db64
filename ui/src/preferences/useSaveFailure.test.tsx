import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installDesktop, removeDesktop, settingsStore } from "../shared/testing";
import "./i18n";
import { PreferencesPage } from "./PreferencesPage";
import { SAVE_FAILED_EVENT, SAVE_RECOVERED_EVENT } from "./useSaveFailure";

const REASON = "/home/ana/.orrery/settings.json: the file is read-only, so it was left as it is";

function open() {
  const store = settingsStore();
  const loom = installDesktop({
    ...store.answers,
    get_app_metadata: () => ({ version: "1.0.0", build: "", commit: "", target: "linux", arch: "x86_64" }),
  });
  window.history.replaceState({}, "", "/preferences.html#general");
  render(<PreferencesPage />);
  return loom;
}

const failureToast = () =>
  screen.queryAllByRole("alert").find((el) => el.textContent?.startsWith("Couldn't save settings"));

beforeEach(() => {
  removeDesktop();
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
});

afterEach(() => {
  cleanup();
  removeDesktop();
  vi.useRealTimers();
});

describe("a settings write that failed", () => {
  it("shows the reason until the next successful write clears it", async () => {
    const loom = open();
    await waitFor(() => expect(loom.listenerCount(SAVE_FAILED_EVENT)).toBe(1));
    await waitFor(() => expect(loom.listenerCount(SAVE_RECOVERED_EVENT)).toBe(1));
    expect(failureToast()).toBeUndefined();

    act(() => loom.emit(SAVE_FAILED_EVENT, { error: REASON }));
    expect(failureToast()?.textContent).toContain(`Couldn't save settings: ${REASON}.`);

    // A second failure replaces the first instead of stacking.
    act(() => loom.emit(SAVE_FAILED_EVENT, { error: "No space left on device" }));
    expect(screen.getAllByRole("alert").filter((el) => el.textContent?.includes("save settings"))).toHaveLength(1);
    expect(failureToast()?.textContent).toContain("No space left on device");

    act(() => loom.emit(SAVE_RECOVERED_EVENT, null));
    expect(failureToast()).toBeUndefined();
  });

  it("outlasts the time other error toasts are shown, and closes on request", async () => {
    const loom = open();
    await waitFor(() => expect(loom.listenerCount(SAVE_FAILED_EVENT)).toBe(1));
    vi.useFakeTimers();
    act(() => loom.emit(SAVE_FAILED_EVENT, { error: REASON }));
    act(() => vi.advanceTimersByTime(60_000));
    expect(failureToast()).toBeDefined();
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    expect(failureToast()).toBeUndefined();
  });

  it("shows a general text when the shell gives no reason", async () => {
    const loom = open();
    await waitFor(() => expect(loom.listenerCount(SAVE_FAILED_EVENT)).toBe(1));
    act(() => loom.emit(SAVE_FAILED_EVENT, null));
    expect(failureToast()?.textContent).toContain("Couldn't save settings. Your changes");
  });

  it("stops listening when the page goes away", async () => {
    const loom = open();
    await waitFor(() => expect(loom.listenerCount(SAVE_FAILED_EVENT)).toBe(1));
    cleanup();
    expect(loom.listenerCount(SAVE_FAILED_EVENT)).toBe(0);
    expect(loom.listenerCount(SAVE_RECOVERED_EVENT)).toBe(0);
  });
});
