import { useLayoutEffect, useRef, type ReactNode, type RefObject } from "react";

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

function focusables(box: HTMLElement): HTMLElement[] {
  return Array.from(box.querySelectorAll<HTMLElement>(FOCUSABLE));
}

// The next element for Tab (or Shift+Tab) inside the box, wrapping around at either end; from
// outside the box, or from the box itself, the first (or the last).
export function nextFocus(box: HTMLElement, from: Element | null, backwards: boolean): HTMLElement {
  const list = focusables(box);
  if (list.length === 0) return box;
  const at = from instanceof HTMLElement ? list.indexOf(from) : -1;
  if (at < 0) return backwards ? list[list.length - 1] : list[0];
  return list[(at + (backwards ? list.length - 1 : 1)) % list.length];
}

// The one modal of the page. While it is open it holds the keyboard: focus moves only among its
// own controls, and Escape or a click on the dimmed area around it closes it, wherever the focus
// was. Closing gives the focus back to what had it before.
export function Dialog({
  title,
  onClose,
  initialFocus,
  children,
  footer,
}: {
  title: string;
  onClose: () => void;
  initialFocus?: RefObject<HTMLButtonElement | null>;
  children: ReactNode;
  footer: ReactNode;
}) {
  const box = useRef<HTMLDivElement>(null);
  // The latest handler, so the listeners below are added once.
  const close = useRef(onClose);
  close.current = onClose;
  const pressedOnBackdrop = useRef(false);

  // Before the first paint, so no key pressed meanwhile lands behind the dialog.
  useLayoutEffect(() => {
    const before = document.activeElement;
    (initialFocus?.current ?? box.current)?.focus();
    const onKey = (e: KeyboardEvent) => {
      const dialog = box.current;
      if (!dialog) return;
      if (e.key === "Escape") {
        e.preventDefault();
        e.stopPropagation();
        close.current();
      } else if (e.key === "Tab") {
        e.preventDefault();
        nextFocus(dialog, document.activeElement, e.shiftKey).focus();
      }
    };
    // Focus that lands behind the dialog (a click that slipped through, a script) comes back.
    const onFocusIn = (e: FocusEvent) => {
      const dialog = box.current;
      if (dialog && e.target instanceof Node && !dialog.contains(e.target)) {
        nextFocus(dialog, null, false).focus();
      }
    };
    window.addEventListener("keydown", onKey, true);
    document.addEventListener("focusin", onFocusIn);
    return () => {
      window.removeEventListener("keydown", onKey, true);
      document.removeEventListener("focusin", onFocusIn);
      if (before instanceof HTMLElement && before.isConnected) before.focus();
    };
    // Set up once, when the dialog opens.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  return (
    <div
      className="backdrop"
      data-testid="backdrop"
      // Only a press and release both on the dimmed area close it, not a drag out of the box.
      onMouseDown={(e) => {
        pressedOnBackdrop.current = e.target === e.currentTarget;
      }}
      onClick={(e) => {
        if (pressedOnBackdrop.current && e.target === e.currentTarget) close.current();
        pressedOnBackdrop.current = false;
      }}
    >
      <div ref={box} className="dialog" role="dialog" aria-modal="true" aria-label={title} tabIndex={-1}>
        <h3>{title}</h3>
        <div className="dialog-body">{children}</div>
        <div className="dialog-footer">{footer}</div>
      </div>
    </div>
  );
}
