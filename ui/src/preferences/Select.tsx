import { useEffect, useId, useLayoutEffect, useRef, useState, type KeyboardEvent } from "react";
import { createPortal } from "react-dom";

export interface SelectOption<T extends string> {
  value: T;
  label: string;
}

interface Box {
  top: number;
  bottom: number;
  left: number;
  width: number;
}

export interface Placement {
  top: number;
  left: number;
  maxHeight: number;
  minWidth: number;
  maxWidth: number;
  above: boolean;
}

// Room kept between the list and the window's edge, and between the list and its button.
const MARGIN = 8;
const GAP = 4;

const clamp = (n: number, low: number, high: number) => Math.min(Math.max(n, low), high);

// Where the open list goes: below its button, or above it when it does not fit below and there is
// more room above; never past the window's edges (a list taller than the room scrolls).
export function placeList(
  anchor: Box,
  list: { width: number; height: number },
  view: { width: number; height: number },
): Placement {
  const belowTop = clamp(anchor.bottom + GAP, MARGIN, view.height - MARGIN);
  const aboveBottom = clamp(anchor.top - GAP, MARGIN, view.height - MARGIN);
  const roomBelow = view.height - MARGIN - belowTop;
  const roomAbove = aboveBottom - MARGIN;
  const above = list.height > roomBelow && roomAbove > roomBelow;
  const maxHeight = Math.max(0, above ? roomAbove : roomBelow);
  const height = Math.min(list.height, maxHeight);
  const maxWidth = Math.max(0, view.width - 2 * MARGIN);
  const minWidth = Math.min(anchor.width, maxWidth);
  const width = clamp(list.width, minWidth, maxWidth);
  return {
    top: above ? aboveBottom - height : belowTop,
    left: clamp(anchor.left, MARGIN, view.width - MARGIN - width),
    maxHeight,
    minWidth,
    maxWidth,
    above,
  };
}

// The next option after `from` (round the end) whose label starts with the typed letter.
function nextStartingWith<T extends string>(options: SelectOption<T>[], from: number, letter: string): number | null {
  const wanted = letter.toLocaleLowerCase();
  for (let step = 1; step <= options.length; step += 1) {
    const index = (from + step) % options.length;
    if (options[index].label.toLocaleLowerCase().startsWith(wanted)) return index;
  }
  return null;
}

const isLetter = (e: KeyboardEvent) => e.key.length === 1 && e.key !== " " && !e.ctrlKey && !e.metaKey && !e.altKey;

// A drop-down drawn by the page itself, so its open list follows the page's theme. The focus stays
// on the button while the list is open; the option under the keyboard is its active descendant.
export function Select<T extends string>({
  id,
  label,
  title,
  value,
  options,
  disabled,
  onChange,
}: {
  id?: string;
  label?: string;
  title?: string;
  value: T;
  options: SelectOption<T>[];
  disabled?: boolean;
  onChange: (next: T) => void;
}) {
  const ownId = useId();
  const buttonId = id ?? `${ownId}-button`;
  const listId = `${ownId}-list`;
  const optionId = (index: number) => `${ownId}-option-${index}`;
  const button = useRef<HTMLButtonElement>(null);
  const list = useRef<HTMLUListElement>(null);
  // The active option's index while the list is open; null while it is closed.
  const [active, setActive] = useState<number | null>(null);
  const open = active !== null && !disabled;
  const current = options.findIndex((option) => option.value === value);

  const close = () => setActive(null);
  const show = (at: number = Math.max(current, 0)) => {
    if (!disabled && options.length > 0) setActive(at);
  };
  const choose = (index: number) => {
    close();
    button.current?.focus();
    const next = options[index]?.value;
    if (next !== undefined && next !== value) onChange(next);
  };

  // A list left open when the control is disabled must not come back when it is enabled again.
  useEffect(() => {
    if (disabled) setActive(null);
  }, [disabled]);

  // Placed before it is painted, from its natural size; the window decides the room.
  useLayoutEffect(() => {
    const anchor = button.current;
    const box = list.current;
    if (!open || !anchor || !box) return;
    box.style.maxHeight = "";
    box.style.minWidth = `${anchor.getBoundingClientRect().width}px`;
    const natural = box.getBoundingClientRect();
    const place = placeList(
      anchor.getBoundingClientRect(),
      { width: natural.width, height: natural.height },
      { width: window.innerWidth, height: window.innerHeight },
    );
    box.style.top = `${place.top}px`;
    box.style.left = `${place.left}px`;
    box.style.maxHeight = `${place.maxHeight}px`;
    box.style.minWidth = `${place.minWidth}px`;
    box.style.maxWidth = `${place.maxWidth}px`;
    box.dataset.side = place.above ? "above" : "below";
  }, [open]);

  // The active option stays in sight inside the list, without scrolling anything else.
  useLayoutEffect(() => {
    const box = list.current;
    if (active === null || !box) return;
    const item = box.children[active] as HTMLElement | undefined;
    if (!item) return;
    if (item.offsetTop < box.scrollTop) box.scrollTop = item.offsetTop;
    else if (item.offsetTop + item.offsetHeight > box.scrollTop + box.clientHeight) {
      box.scrollTop = item.offsetTop + item.offsetHeight - box.clientHeight;
    }
  }, [open, active]);

  // A press elsewhere, a scroll of the page under it or a resized window closes it unchosen.
  useEffect(() => {
    if (!open) return;
    const inside = (target: EventTarget | null) =>
      target instanceof Node && (button.current?.contains(target) || list.current?.contains(target));
    const onPress = (e: MouseEvent) => {
      if (!inside(e.target)) close();
    };
    const onScroll = (e: Event) => {
      if (!inside(e.target)) close();
    };
    document.addEventListener("mousedown", onPress, true);
    window.addEventListener("scroll", onScroll, true);
    window.addEventListener("resize", close);
    return () => {
      document.removeEventListener("mousedown", onPress, true);
      window.removeEventListener("scroll", onScroll, true);
      window.removeEventListener("resize", close);
    };
  }, [open]);

  const onKeyDown = (e: KeyboardEvent<HTMLButtonElement>) => {
    if (!open || active === null) {
      if (["ArrowDown", "ArrowUp", "Enter", " "].includes(e.key)) {
        e.preventDefault();
        show();
      } else if (isLetter(e)) {
        const match = nextStartingWith(options, Math.max(current, 0), e.key);
        if (match !== null) {
          e.preventDefault();
          show(match);
        }
      }
      return;
    }
    const last = options.length - 1;
    const move: Record<string, number> = {
      ArrowDown: Math.min(active + 1, last),
      ArrowUp: Math.max(active - 1, 0),
      Home: 0,
      End: last,
    };
    if (e.key in move) {
      e.preventDefault();
      setActive(move[e.key]);
    } else if (e.key === "Enter" || e.key === " ") {
      // Taken here, so the button's own click on the same key does not open the list again.
      e.preventDefault();
      choose(active);
    } else if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      close();
      button.current?.focus();
    } else if (e.key === "Tab") {
      close();
    } else if (isLetter(e)) {
      e.preventDefault();
      const match = nextStartingWith(options, active, e.key);
      if (match !== null) setActive(match);
    }
  };

  const shown = options[current]?.label ?? value;
  return (
    <>
      <button
        ref={button}
        id={buttonId}
        type="button"
        role="combobox"
        className="select-button"
        value={value}
        aria-label={label}
        title={title}
        disabled={disabled}
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-controls={open ? listId : undefined}
        aria-activedescendant={open && active !== null ? optionId(active) : undefined}
        onClick={() => {
          button.current?.focus();
          if (open) close();
          else show();
        }}
        onKeyDown={onKeyDown}
        onBlur={close}
      >
        {/* Every label sits in one cell, the others unseen: the button is as wide as the widest. */}
        <span className="select-value">
          <span className="select-shown">{shown}</span>
          {options.map((option) => (
            <span key={option.value} className="select-sizer" aria-hidden="true">
              {option.label}
            </span>
          ))}
        </span>
        <span className="select-caret" aria-hidden="true">
          ▾
        </span>
      </button>
      {open
        ? createPortal(
            <ul
              ref={list}
              id={listId}
              role="listbox"
              className="select-list"
              aria-labelledby={buttonId}
              // The focus stays on the button, so a press on the list does not blur it.
              onMouseDown={(e) => e.preventDefault()}
            >
              {options.map((option, index) => (
                <li
                  key={option.value}
                  id={optionId(index)}
                  role="option"
                  aria-selected={index === current}
                  className={index === active ? "select-option active" : "select-option"}
                  onMouseMove={() => {
                    if (index !== active) setActive(index);
                  }}
                  onClick={() => choose(index)}
                >
                  <span className="select-check" aria-hidden="true">
                    ✓
                  </span>
                  {option.label}
                </li>
              ))}
            </ul>,
            document.body,
          )
        : null}
    </>
  );
}
