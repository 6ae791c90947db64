import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { placeList, Select } from "./Select";

const LEVELS = [
  { value: "error", label: "Error" },
  { value: "warn", label: "Warning" },
  { value: "info", label: "Info" },
  { value: "debug", label: "Debug" },
  { value: "dump", label: "Dump" },
  { value: "trace", label: "Trace" },
];

// Holds the value as a tab does: a choice comes back as the new value.
function Harness({ onChange, disabled }: { onChange: (next: string) => void; disabled?: boolean }) {
  const [value, setValue] = useState("info");
  return (
    <div>
      <label htmlFor="level">Level</label>
      <Select
        id="level"
        title="How much to log"
        value={value}
        options={LEVELS}
        disabled={disabled}
        onChange={(next) => {
          onChange(next);
          setValue(next);
        }}
      />
      <button type="button">Elsewhere</button>
      <div data-testid="page" style={{ overflow: "auto" }} />
    </div>
  );
}

function setup(disabled = false) {
  const onChange = vi.fn();
  const view = render(<Harness onChange={onChange} disabled={disabled} />);
  const box = screen.getByRole("combobox", { name: "Level" });
  act(() => box.focus());
  const disable = (off: boolean) => view.rerender(<Harness onChange={onChange} disabled={off} />);
  return { box, onChange, disable };
}

const list = () => screen.queryByRole("listbox");
const activeLabel = (box: HTMLElement) => {
  const id = box.getAttribute("aria-activedescendant");
  return id ? document.getElementById(id)?.textContent?.replace("✓", "") : null;
};

type Key = string | { key: string; altKey?: boolean };
const press = (box: HTMLElement, key: Key) =>
  fireEvent.keyDown(box, typeof key === "string" ? { key } : key);

afterEach(cleanup);

describe("drop-down keyboard", () => {
  // From "Info", closed and focused: the keys, then the active option (null: closed), the values
  // reported and the value shown.
  it.each<[string, Key[], string | null, string[], string]>([
    ["Enter opens at the current option", ["Enter"], "Info", [], "info"],
    ["Space opens", [" "], "Info", [], "info"],
    ["Down opens", ["ArrowDown"], "Info", [], "info"],
    ["Up opens", ["ArrowUp"], "Info", [], "info"],
    ["Alt+Down opens", [{ key: "ArrowDown", altKey: true }], "Info", [], "info"],
    ["Down moves", ["Enter", "ArrowDown", "ArrowDown"], "Dump", [], "info"],
    ["Up stops at the first", ["Enter", "ArrowUp", "ArrowUp", "ArrowUp"], "Error", [], "info"],
    ["Down stops at the last", ["Enter", "End", "ArrowDown"], "Trace", [], "info"],
    ["Home goes to the first", ["Enter", "Home"], "Error", [], "info"],
    ["Enter chooses", ["Enter", "ArrowDown", "Enter"], null, ["debug"], "debug"],
    ["Space chooses", ["Enter", "ArrowUp", " "], null, ["warn"], "warn"],
    ["the current option chosen again reports nothing", ["Enter", "Enter"], null, [], "info"],
    ["moving away and back reports nothing", ["ArrowDown", "ArrowDown", "ArrowUp", "Enter"], null, [], "info"],
    ["Escape closes unchosen", ["Enter", "ArrowDown", "Escape"], null, [], "info"],
    ["Tab closes unchosen", ["Enter", "End", "Tab"], null, [], "info"],
    ["a letter jumps to the next option with it", ["Enter", "d"], "Debug", [], "info"],
    ["the same letter again goes on", ["Enter", "d", "D"], "Dump", [], "info"],
    ["and round the end", ["Enter", "d", "d", "d"], "Debug", [], "info"],
    ["a letter no option starts with stays", ["Enter", "End", "x"], "Trace", [], "info"],
    ["a letter on the closed list opens it there", ["t"], "Trace", [], "info"],
    ["a chosen letter", ["w", "Enter"], null, ["warn"], "warn"],
    ["Escape on the closed list does nothing", ["Escape"], null, [], "info"],
  ])("%s", (_, keys, active, reported, shown) => {
    const { box, onChange } = setup();
    for (const key of keys) press(box, key);
    expect(activeLabel(box)).toBe(active);
    expect(box.getAttribute("aria-expanded")).toBe(String(active !== null));
    expect(list() !== null).toBe(active !== null);
    expect(onChange.mock.calls.map(([value]) => value)).toEqual(reported);
    expect(box).toHaveProperty("value", shown);
    expect(box.querySelector(".select-shown")?.textContent).toBe(LEVELS.find((l) => l.value === shown)?.label);
    expect(document.activeElement).toBe(box);
  });

  it("keeps the keys it uses from the button and the page", () => {
    const { box } = setup();
    const seen: string[] = [];
    const onWindow = (e: KeyboardEvent) => seen.push(e.key);
    window.addEventListener("keydown", onWindow);
    try {
      // Enter and Space would also click the button and open the list again after a choice.
      for (const key of ["Enter", "ArrowDown", " "]) expect(press(box, key)).toBe(false);
      press(box, "Enter");
      expect(press(box, "Escape")).toBe(false);
      // Tab still moves the focus on.
      press(box, "Enter");
      expect(press(box, "Tab")).toBe(true);
    } finally {
      window.removeEventListener("keydown", onWindow);
    }
    expect(seen).not.toContain("Escape");
    expect(seen).toContain("Tab");
  });
});

describe("drop-down pointer and state", () => {
  it("names itself and its list, and marks the current and the active option", () => {
    const { box } = setup();
    expect(box.getAttribute("aria-haspopup")).toBe("listbox");
    expect(box.getAttribute("aria-expanded")).toBe("false");
    expect(box.hasAttribute("aria-controls")).toBe(false);
    expect(box.hasAttribute("aria-activedescendant")).toBe(false);
    expect(box.getAttribute("title")).toBe("How much to log");
    fireEvent.click(box);
    const listbox = screen.getByRole("listbox", { name: "Level" });
    expect(box.getAttribute("aria-expanded")).toBe("true");
    expect(box.getAttribute("aria-controls")).toBe(listbox.id);
    const options = within(listbox).getAllByRole("option");
    expect(options.map((o) => o.textContent?.replace("✓", ""))).toEqual(LEVELS.map((l) => l.label));
    expect(options.map((o) => o.getAttribute("aria-selected"))).toEqual(
      LEVELS.map((l) => String(l.value === "info")),
    );
    expect(box.getAttribute("aria-activedescendant")).toBe(options[2].id);
    fireEvent.mouseMove(options[4]);
    expect(box.getAttribute("aria-activedescendant")).toBe(options[4].id);
    expect(options[4].className).toContain("active");
    expect(options[2].className).not.toContain("active");
  });

  it("reports a clicked option once and a click on the current one not at all", () => {
    const { box, onChange } = setup();
    fireEvent.click(box);
    // The press on the list keeps the focus on the button.
    const trace = screen.getByRole("option", { name: "Trace" });
    expect(fireEvent.mouseDown(trace)).toBe(false);
    fireEvent.click(trace);
    expect(list()).toBeNull();
    expect(onChange.mock.calls).toEqual([["trace"]]);
    expect(screen.getByRole("combobox", { name: "Level" })).toHaveProperty("value", "trace");
    fireEvent.click(box);
    expect(screen.getByRole("option", { name: "Trace" }).getAttribute("aria-selected")).toBe("true");
    fireEvent.click(screen.getByRole("option", { name: "Trace" }));
    expect(onChange).toHaveBeenCalledTimes(1);
    expect(document.activeElement).toBe(box);
  });

  it.each<[string, (box: HTMLElement) => void, boolean]>([
    ["a press outside closes it", () => fireEvent.mouseDown(document.body), false],
    ["a press on another control closes it", () => fireEvent.mouseDown(screen.getByText("Elsewhere")), false],
    ["a click on the button closes it", (box) => fireEvent.click(box), false],
    ["the focus going elsewhere closes it", () => act(() => screen.getByText("Elsewhere").focus()), false],
    ["a scroll of the page closes it", () => fireEvent.scroll(screen.getByTestId("page")), false],
    ["a resized window closes it", () => fireEvent(window, new Event("resize")), false],
    ["a press inside the list keeps it", () => fireEvent.mouseDown(list()!), true],
    ["a scroll inside the list keeps it", () => fireEvent.scroll(list()!), true],
  ])("%s", (_, happen, stays) => {
    const { box, onChange } = setup();
    fireEvent.click(box);
    press(box, "ArrowDown");
    happen(box);
    expect(list() !== null).toBe(stays);
    expect(box.getAttribute("aria-expanded")).toBe(String(stays));
    expect(onChange).not.toHaveBeenCalled();
  });

  it("does not open while disabled", () => {
    const { box } = setup(true);
    expect(box).toHaveProperty("disabled", true);
    fireEvent.click(box);
    for (const key of ["Enter", " ", "ArrowDown", "t"]) press(box, key);
    expect(list()).toBeNull();
    expect(box.getAttribute("aria-expanded")).toBe("false");
  });

  it("closes when disabled and stays closed when enabled again", () => {
    const { box, disable } = setup();
    press(box, "Enter");
    disable(true);
    expect(list()).toBeNull();
    disable(false);
    expect(list()).toBeNull();
    expect(box.getAttribute("aria-expanded")).toBe("false");
  });
});

describe("drop-down placement", () => {
  const VIEW = { width: 720, height: 540 };
  const anchor = (top: number, left = 300, width = 160) => ({ top, bottom: top + 30, left, width });

  // The anchor, the list's natural size, then where it goes: top, left, the height it may take
  // and whether it opens above.
  it.each<[string, ReturnType<typeof anchor>, { width: number; height: number }, [number, number, number, boolean]]>([
    ["below when it fits", anchor(100), { width: 200, height: 150 }, [134, 300, 398, false]],
    ["above when only that fits", anchor(450), { width: 200, height: 150 }, [296, 300, 438, true]],
    ["below, scrolling, when below has more room", anchor(200), { width: 200, height: 600 }, [234, 300, 298, false]],
    ["above, scrolling, when above has more room", anchor(400), { width: 200, height: 600 }, [8, 300, 388, true]],
    ["moved left off the right edge", anchor(100, 650, 60), { width: 200, height: 150 }, [134, 512, 398, false]],
    ["moved right off the left edge", anchor(100, -40), { width: 200, height: 150 }, [134, 8, 398, false]],
    ["no wider than the window", anchor(100, 20), { width: 900, height: 150 }, [134, 8, 398, false]],
    ["inside the window for a button scrolled below it", anchor(600), { width: 200, height: 150 }, [382, 300, 524, true]],
  ])("%s", (_, box, natural, [top, left, maxHeight, above]) => {
    const place = placeList(box, natural, VIEW);
    expect(place).toMatchObject({ top, left, maxHeight, above });
    const width = Math.min(Math.max(natural.width, place.minWidth), place.maxWidth);
    expect(place.top).toBeGreaterThanOrEqual(8);
    expect(place.top + Math.min(natural.height, place.maxHeight)).toBeLessThanOrEqual(VIEW.height - 8);
    expect(place.left + width).toBeLessThanOrEqual(VIEW.width - 8);
    expect(place.minWidth).toBe(Math.min(box.width, VIEW.width - 16));
  });

  it("opens above a button low in the window and stays inside it", () => {
    const size = { innerWidth: window.innerWidth, innerHeight: window.innerHeight };
    Object.assign(window, { innerWidth: 720, innerHeight: 540 });
    const rect = (top: number, left: number, width: number, height: number) =>
      ({ top, left, width, height, bottom: top + height, right: left + width, x: left, y: top }) as DOMRect;
    vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(function (this: HTMLElement) {
      return this.getAttribute("role") === "listbox" ? rect(0, 0, 240, 140) : rect(470, 420, 200, 30);
    });
    try {
      const { box } = setup();
      press(box, "Enter");
      const listbox = list()!;
      expect(listbox.dataset.side).toBe("above");
      expect(listbox.style.top).toBe("326px");
      expect(listbox.style.left).toBe("420px");
      expect(listbox.style.maxHeight).toBe("458px");
      expect(listbox.style.minWidth).toBe("200px");
    } finally {
      Object.assign(window, size);
    }
  });
});
