import { forwardRef, type ReactNode } from "react";

export function PageFrame({ heading, children }: { heading: string; children: ReactNode }) {
  return (
    <main className="lifecycle">
      <h1>{heading}</h1>
      {children}
    </main>
  );
}

export function Footer({ children }: { children: ReactNode }) {
  return <footer className="footer">{children}</footer>;
}

interface ActionButtonProps {
  title: string;
  help: string;
  primary?: boolean;
  disabled?: boolean;
  onClick?: () => void;
}

export const ActionButton = forwardRef<HTMLButtonElement, ActionButtonProps>(
  function ActionButton({ title, help, primary, disabled, onClick }, ref) {
    return (
      <button
        ref={ref}
        type="button"
        className={primary ? "action primary" : "action"}
        disabled={disabled}
        onClick={onClick}
      >
        <span className="action-title">{title}</span>
        <span className="action-help">{help}</span>
      </button>
    );
  },
);
