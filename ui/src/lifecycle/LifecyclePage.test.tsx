import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { LifecyclePage } from "./LifecyclePage";
import { deferred, installLoom } from "./testing";

const INSTANCE = { pid: 4242, port: 5173, startedAt: "", source: "npx-cli" };

function openAt(search: string) {
  window.history.replaceState({}, "", `/lifecycle.html${search}`);
  return render(<LifecyclePage />);
}

const button = (name: string | RegExp) => screen.getByRole("button", { name });

beforeEach(() => {
  delete window.__LOOM__;
});

afterEach(() => {
  cleanup();
  delete window.__LOOM__;
});

describe("mode", () => {
  it.each(["", "?mode=Instances", "?mode=other"])("%s shows the modal", (search) => {
    openAt(search);
    expect(screen.getByRole("heading").textContent).toBe("Zezud Loom is already running");
    expect(document.title).toBe("Zezud Loom is already running");
  });

  it("?mode=instances shows the instances view with the same document title", async () => {
    openAt("?mode=instances");
    expect(screen.getByRole("heading").textContent).toBe("Loom Instances");
    expect(document.title).toBe("Zezud Loom is already running");
    // Without the page-side API the list becomes empty.
    expect(await screen.findByText("No other instances")).toBeTruthy();
  });
});

describe("modal", () => {
  it("waits for an instance without the page-side API and offers only Cancel", () => {
    openAt("");
    expect(screen.getByRole("status").textContent).toBe("Detecting running instances…");
    expect(screen.getAllByRole("button").map((b) => b.textContent)).toEqual(["Cancel"]);
    expect(screen.queryByRole("checkbox")).toBeNull();
    fireEvent.click(button("Cancel"));
  });

  it("shows the detected instance and focuses the primary choice", async () => {
    installLoom({ get_detected_instance: () => ({ ...INSTANCE, source: "app-shell" }) });
    openAt("");
    await waitFor(() =>
      expect(screen.getByRole("status").textContent).toBe(
        "port 5173 · this app · started just now",
      ),
    );
    expect(document.activeElement).toBe(button(/Use that instance/));
    expect(button(/Use that instance/).textContent).toContain(
      "Open the running loom at port 5173.",
    );
    expect(screen.getByRole("checkbox", { name: "Don't ask again — always do this" })).toBeTruthy();
  });

  it("shows the choices only with the primary one focused, so no early key lands on the body", async () => {
    installLoom({ get_detected_instance: () => INSTANCE });
    // What an observer of the document finds the moment the choices appear: anything the page
    // does later (after a paint, in a task of its own) comes too late for a key already pressed.
    const focusedWhenShown = new Promise<Element | null>((resolve) => {
      const observer = new MutationObserver(() => {
        const primary = screen.queryByRole("button", { name: /Use that instance/ });
        if (!primary) return;
        observer.disconnect();
        resolve(document.activeElement);
      });
      observer.observe(document.body, { childList: true, subtree: true });
    });
    openAt("");
    const focused = await focusedWhenShown;
    expect(focused).toBe(button(/Use that instance/));
  });

  it("leaves the focus where the user put it when the detection arrives again", async () => {
    const loom = installLoom({ get_detected_instance: () => INSTANCE });
    openAt("");
    await waitFor(() => expect(document.activeElement).toBe(button(/Use that instance/)));
    const remember = screen.getByRole("checkbox", { name: "Don't ask again — always do this" });
    act(() => remember.focus());
    act(() => loom.emit("lifecycle://detected", { ...INSTANCE }));
    expect(document.activeElement).toBe(remember);
  });

  it("keeps an instance from an event that beat a null reply", async () => {
    const reply = deferred<unknown>();
    const loom = installLoom({ get_detected_instance: () => reply.promise });
    openAt("");
    await waitFor(() => expect(loom.listenerCount("lifecycle://detected")).toBe(1));
    act(() => loom.emit("lifecycle://detected", INSTANCE));
    await act(async () => reply.resolve(null));
    expect(screen.getByRole("status").textContent).toBe("port 5173 · npx · started just now");
  });

  it("ignores an event without payload", async () => {
    const loom = installLoom({ get_detected_instance: () => INSTANCE });
    openAt("");
    await screen.findByText(/^port 5173/);
    act(() => loom.emit("lifecycle://detected", null));
    act(() => loom.emit("lifecycle://detected", {}));
    expect(screen.getByRole("status").textContent).toContain("port 5173");
  });

  it("writes the default before stopping the instance when told not to ask again", async () => {
    const loom = installLoom({
      get_detected_instance: () => INSTANCE,
      set_setting: () => null,
      lifecycle_stop_existing: () => new Promise(() => {}),
    });
    openAt("");
    await screen.findByText(/^port 5173/);
    fireEvent.click(screen.getByRole("checkbox"));
    fireEvent.click(button(/Stop it and use desktop app/));
    await waitFor(() => expect(loom.calls).toHaveLength(3));
    expect(loom.calls.slice(1)).toEqual([
      { command: "set_setting", args: { key: "loom.lifecycleDefault", value: "stop-and-replace" } },
      { command: "lifecycle_stop_existing", args: { pid: 4242 } },
    ]);
  });

  it("goes on with the choice when the default cannot be written", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const loom = installLoom({
      get_detected_instance: () => INSTANCE,
      set_setting: () => Promise.reject("settings store unavailable"),
      lifecycle_run_alongside: () => null,
    });
    openAt("");
    await screen.findByText(/^port 5173/);
    fireEvent.click(screen.getByRole("checkbox"));
    fireEvent.click(button(/Run alongside/));
    await waitFor(() => expect(loom.calls.map((c) => c.command)).toContain("lifecycle_run_alongside"));
    expect(warn).toHaveBeenCalledWith("could not persist lifecycleDefault:", "settings store unavailable");
    expect(loom.calls.find((c) => c.command === "lifecycle_run_alongside")?.args).toBeUndefined();
  });

  it("stays busy after a choice succeeds and starts one action per double click", async () => {
    const loom = installLoom({ get_detected_instance: () => INSTANCE, lifecycle_use_existing: () => null });
    openAt("");
    await screen.findByText(/^port 5173/);
    fireEvent.click(button(/Use that instance/));
    fireEvent.click(button(/Use that instance/));
    await waitFor(() => expect(button("Cancel").hasAttribute("disabled")).toBe(true));
    await act(async () => {});
    expect(loom.calls.filter((c) => c.command === "lifecycle_use_existing")).toEqual([
      { command: "lifecycle_use_existing", args: { port: 5173 } },
    ]);
    expect(loom.calls.some((c) => c.command === "set_setting")).toBe(false);
    for (const name of [/Use that instance/, /Stop it/, /Run alongside/, "Cancel"]) {
      expect(button(name).hasAttribute("disabled")).toBe(true);
    }
  });

  it("logs a failed choice and becomes usable again", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    installLoom({
      get_detected_instance: () => INSTANCE,
      lifecycle_use_existing: () => Promise.reject("main window not found"),
    });
    openAt("");
    await screen.findByText(/^port 5173/);
    fireEvent.click(button(/Use that instance/));
    await waitFor(() => expect(error).toHaveBeenCalledWith("lifecycle_use_existing failed:", "main window not found"));
    await waitFor(() => expect(button(/Use that instance/).hasAttribute("disabled")).toBe(false));
  });

  it("quits on Cancel and stops listening when the page goes away", async () => {
    const loom = installLoom({ get_detected_instance: () => null, quit: () => null });
    const page = openAt("");
    await waitFor(() => expect(loom.listenerCount("lifecycle://detected")).toBe(1));
    fireEvent.click(button("Cancel"));
    await waitFor(() => expect(loom.calls.map((c) => c.command)).toContain("quit"));
    page.unmount();
    expect(loom.listenerCount("lifecycle://detected")).toBe(0);
  });
});

describe("instances view", () => {
  const SELF = { pid: 10, port: 4000, source: "app-shell", source_short: "this app", started_at: "", is_self: true };
  const OTHER = { pid: 11, port: 4001, source: "npx-cli", source_short: "npx", started_at: "", is_self: false };

  it("shows the own runtime dimmed with both buttons disabled", async () => {
    installLoom({ list_loom_instances: () => [SELF] });
    const { container } = openAt("?mode=instances");
    await screen.findByText(/^port 4000/);
    // The two blanks before the marker are kept as written.
    expect(container.querySelector(".action-title")?.textContent).toBe(
      "port 4000 · this app · 10  (this app)",
    );
    expect(screen.queryByText("No other instances")).toBeNull();
    expect(container.querySelector("li")?.classList.contains("self")).toBe(true);
    expect(button("Switch").hasAttribute("disabled")).toBe(true);
    expect(button("Stop").hasAttribute("disabled")).toBe(true);
    expect(button("Refresh").hasAttribute("disabled")).toBe(false);
  });

  it("shows Loading… until the list arrives", async () => {
    const reply = deferred<unknown>();
    installLoom({ list_loom_instances: () => reply.promise });
    openAt("?mode=instances");
    expect(screen.getByRole("status").textContent).toBe("Loading…");
    expect(screen.queryByRole("button", { name: "Refresh" })).toBeNull();
    await act(async () => reply.resolve([]));
    expect(screen.getByText("Zezud Loom is the only running instance.")).toBeTruthy();
  });

  it("calls nothing when the stop is refused", async () => {
    const confirm = vi.spyOn(window, "confirm").mockReturnValue(false);
    const loom = installLoom({ list_loom_instances: () => [OTHER], stop_loom_instance: () => null });
    openAt("?mode=instances");
    fireEvent.click(await screen.findByRole("button", { name: "Stop" }));
    expect(confirm).toHaveBeenCalledWith("Stop loom instance pid 11?");
    await act(async () => {});
    expect(loom.calls.map((c) => c.command)).toEqual(["list_loom_instances"]);
  });

  it("stops a confirmed instance and reloads the rows", async () => {
    vi.spyOn(window, "confirm").mockReturnValue(true);
    let listed = [SELF, OTHER];
    const loom = installLoom({
      list_loom_instances: () => listed,
      stop_loom_instance: () => {
        listed = [SELF];
        return null;
      },
    });
    openAt("?mode=instances");
    fireEvent.click((await screen.findAllByRole("button", { name: "Stop" }))[1]);
    await waitFor(() => expect(screen.queryByText(/· 11$/)).toBeNull());
    expect(loom.calls).toEqual([
      { command: "list_loom_instances", args: undefined },
      { command: "stop_loom_instance", args: { pid: 11 } },
      { command: "list_loom_instances", args: undefined },
    ]);
  });

  it("switches without reloading and logs a failed stop without reloading", async () => {
    vi.spyOn(window, "confirm").mockReturnValue(true);
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const loom = installLoom({
      list_loom_instances: () => [OTHER],
      switch_to_loom_instance: () => null,
      stop_loom_instance: () => Promise.reject("pid 11 is not a known loom instance"),
    });
    openAt("?mode=instances");
    fireEvent.click(await screen.findByRole("button", { name: "Switch" }));
    await waitFor(() => expect(button("Stop").hasAttribute("disabled")).toBe(false));
    fireEvent.click(button("Stop"));
    await waitFor(() => expect(error).toHaveBeenCalledWith("stop failed:", "pid 11 is not a known loom instance"));
    await waitFor(() => expect(button("Stop").hasAttribute("disabled")).toBe(false));
    expect(loom.calls.map((c) => c.command)).toEqual([
      "list_loom_instances",
      "switch_to_loom_instance",
      "stop_loom_instance",
    ]);
    expect(loom.calls[1].args).toEqual({ port: 4001 });
  });

  it("shows why a stop failed and keeps the row until a stop succeeds", async () => {
    vi.spyOn(window, "confirm").mockReturnValue(true);
    vi.spyOn(console, "error").mockImplementation(() => {});
    let refuse = true;
    let listed = [OTHER];
    const loom = installLoom({
      list_loom_instances: () => listed,
      stop_loom_instance: () => {
        if (refuse) return Promise.reject("could not stop pid 11: Operation not permitted");
        listed = [];
        return null;
      },
    });
    openAt("?mode=instances");
    fireEvent.click(await screen.findByRole("button", { name: "Stop" }));
    expect((await screen.findByRole("alert")).textContent).toBe(
      "could not stop pid 11: Operation not permitted",
    );
    expect(screen.getByText("port 4001 · npx · 11")).toBeTruthy();
    await waitFor(() => expect(button("Stop").hasAttribute("disabled")).toBe(false));
    expect(loom.calls.map((c) => c.command)).toEqual(["list_loom_instances", "stop_loom_instance"]);

    refuse = false;
    fireEvent.click(button("Stop"));
    expect(await screen.findByText("No other instances")).toBeTruthy();
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("reloads on the refresh event and shows an empty list when listing fails", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    let fail = false;
    const loom = installLoom({
      list_loom_instances: () => (fail ? Promise.reject("scan failed") : [OTHER]),
    });
    openAt("?mode=instances");
    await screen.findByText("port 4001 · npx · 11");
    await waitFor(() => expect(loom.listenerCount("loom-instances://refresh")).toBe(1));
    fail = true;
    act(() => loom.emit("loom-instances://refresh", null));
    expect(await screen.findByText("No other instances")).toBeTruthy();
    expect(error).toHaveBeenCalledWith("list_loom_instances failed:", "scan failed");
  });
});
