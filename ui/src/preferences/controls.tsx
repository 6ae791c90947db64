import type { MouseEvent, ReactNode } from "react";
import { useTranslation } from "react-i18next";
import type { DesktopBridge, PreferencesSnapshot } from "../shared/useDesktopBridge";
import { DOWNLOAD_PAGE } from "./logic";

export type ToastVariant = "success" | "error" | undefined;

export interface ToastAction {
  label: string;
  run: () => void;
}

export interface Toast {
  id: string;
  message: string;
  variant: ToastVariant;
  actions: ToastAction[];
}

export type AddToast = (message: string, variant?: ToastVariant, actions?: ToastAction[]) => void;

export interface TabProps {
  bridge: DesktopBridge;
  snapshot: PreferencesSnapshot | null;
  refresh: () => Promise<void>;
  addToast: AddToast;
}

export function TabHeader({ heading, subheading }: { heading: string; subheading: string }) {
  return (
    <header className="tab-header">
      <h2>{heading}</h2>
      <p className="muted">{subheading}</p>
    </header>
  );
}

// A label click presses the control it names; a drop-down's list should not open from its
// label, as a native one only takes the focus.
function focusOnlyAList(event: MouseEvent<HTMLLabelElement>) {
  const control = event.currentTarget.control;
  if (control?.getAttribute("role") === "combobox") {
    event.preventDefault();
    control.focus();
  }
}

export function Row({
  label,
  help,
  labelFor,
  children,
}: {
  label: string;
  help?: string;
  labelFor?: string;
  children: ReactNode;
}) {
  return (
    <div className="row">
      <div className="row-text">
        {labelFor ? (
          <label className="row-label" htmlFor={labelFor} onClick={focusOnlyAList}>
            {label}
          </label>
        ) : (
          <span className="row-label">{label}</span>
        )}
        {help ? <span className="row-help">{help}</span> : null}
      </div>
      <div className="row-control">{children}</div>
    </div>
  );
}

export function Switch({
  label,
  checked,
  disabled,
  onChange,
}: {
  label: string;
  checked: boolean;
  disabled?: boolean;
  onChange: (next: boolean) => void;
}) {
  return (
    // A check box drawn as a switch: keyboard, label and state stay the native ones.
    <input
      type="checkbox"
      role="switch"
      className="switch"
      aria-label={label}
      checked={checked}
      disabled={disabled}
      onChange={(e) => onChange(e.target.checked)}
    />
  );
}

// A file path in a row: cut short with an ellipsis when the row is narrow, whole in its tooltip.
export function PathText({ path }: { path: string }) {
  return (
    <code className="path" title={path}>
      {path}
    </code>
  );
}

export function Segmented<T extends string>({
  label,
  value,
  options,
  onChange,
}: {
  label: string;
  value: T;
  options: Array<{ value: T; label: string }>;
  onChange: (next: T) => void;
}) {
  return (
    <div className="segmented" role="group" aria-label={label}>
      {options.map((option) => (
        <button
          key={option.value}
          type="button"
          aria-pressed={option.value === value}
          className={option.value === value ? "segment active" : "segment"}
          onClick={() => onChange(option.value)}
        >
          {option.label}
        </button>
      ))}
    </div>
  );
}

export function BrowserNotice({ body, withLink = true }: { body: string; withLink?: boolean }) {
  const { t } = useTranslation();
  return (
    <div className="notice" role="note">
      <strong>{t("common.browserMode")}</strong>
      <span>{body}</span>
      {withLink ? (
        <a href={DOWNLOAD_PAGE} target="_blank" rel="noopener noreferrer">
          {t("common.download")}
        </a>
      ) : null}
    </div>
  );
}

export function Toasts({ toasts, onClose }: { toasts: Toast[]; onClose: (id: string) => void }) {
  return (
    <div className="toasts" aria-live="polite">
      {toasts.map((toast) => (
        <div
          key={toast.id}
          role={toast.variant === "error" ? "alert" : "status"}
          className={`toast ${toast.variant ?? "info"}`}
        >
          <span>{toast.message}</span>
          {toast.actions.map((action) => (
            <button
              key={action.label}
              type="button"
              onClick={() => {
                action.run();
                onClose(toast.id);
              }}
            >
              {action.label}
            </button>
          ))}
        </div>
      ))}
    </div>
  );
}
