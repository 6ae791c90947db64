import { useEffect, useState } from "react";

export interface AccountSummary {
  signedIn: boolean;
  login: string | null;
  avatarUrl: string | null;
  tier: string;
}

export const SIGNED_OUT: AccountSummary = Object.freeze({
  signedIn: false,
  login: null,
  avatarUrl: null,
  tier: "free",
}) as AccountSummary;

// The page keeps its own platform settings whatever the shell says.
export const PLATFORM_CONFIG = Object.freeze({ platformBaseUrl: "", authMode: "cookie" as const });

export const ACCOUNT_REFRESH_EVENT = "loom:account-summary-refresh";

function ipcInvoke() {
  const ipc = typeof window === "undefined" ? undefined : window.__LOOM_IPC__;
  return typeof ipc?.invoke === "function" ? ipc.invoke.bind(ipc) : null;
}

export async function loadAccountSummary(): Promise<AccountSummary> {
  const invoke = ipcInvoke();
  if (!invoke) return { ...SIGNED_OUT };
  try {
    const reply = await invoke("account_get_user_summary");
    if (reply !== null && typeof reply === "object" && !Array.isArray(reply)) {
      return reply as AccountSummary;
    }
  } catch (error) {
    console.warn("account_get_user_summary failed:", error);
  }
  return { ...SIGNED_OUT };
}

// Asked once so the shell knows the page is there; the answer does not change the page's setup.
export async function touchPlatformUrl(): Promise<void> {
  const invoke = ipcInvoke();
  if (!invoke) return;
  try {
    await invoke("account_get_platform_url");
  } catch (error) {
    console.warn("account_get_platform_url failed:", error);
  }
}

export function useAccountSummary(): AccountSummary {
  const [summary, setSummary] = useState<AccountSummary>(SIGNED_OUT);
  useEffect(() => {
    let alive = true;
    const load = () =>
      void loadAccountSummary().then((next) => {
        if (alive) setSummary(next);
      });
    load();
    void touchPlatformUrl();
    window.addEventListener(ACCOUNT_REFRESH_EVENT, load);
    return () => {
      alive = false;
      window.removeEventListener(ACCOUNT_REFRESH_EVENT, load);
    };
  }, []);
  return summary;
}
