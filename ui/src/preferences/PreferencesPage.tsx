import { Suspense, lazy, useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import {
  listenDesktopEvent,
  useDesktopBridge,
  usePreferencesSnapshot,
} from "../shared/useDesktopBridge";
import { Toasts, type AddToast, type Toast } from "./controls";
import { SAVE_FAILURE_TOAST_ID, useSaveFailure } from "./useSaveFailure";
import {
  TABS,
  TAB_ICONS,
  initialTab,
  isTab,
  resolveTheme,
  shortcutHint,
  tabForShortcut,
  tabFromHash,
  toastId,
  type TabKey,
} from "./logic";

const GeneralTab = lazy(() => import("./GeneralTab"));
const UpdatesTab = lazy(() => import("./UpdatesTab"));
const PrivacyTab = lazy(() => import("./PrivacyTab"));
const AdvancedTab = lazy(() => import("./AdvancedTab"));

const TOAST_MS = { error: 8_000, other: 4_000 };

export function PreferencesPage() {
  const { t } = useTranslation();
  const bridge = useDesktopBridge();
  const { snapshot, refresh } = usePreferencesSnapshot(bridge);
  const [tab, setTab] = useState<TabKey>(() =>
    initialTab(window.location.hash, window.location.search),
  );
  const [checkTrigger, setCheckTrigger] = useState(0);
  const [toasts, setToasts] = useState<Toast[]>([]);
  const content = useRef<HTMLElement>(null);

  // One scrolling column serves every tab: a tab opens at its top, not where the last one was.
  useLayoutEffect(() => {
    if (content.current) content.current.scrollTop = 0;
  }, [tab]);

  // Toasts take room below the column rather than lying over it; the control the user is on
  // stays in sight when they come and go.
  useLayoutEffect(() => {
    const active = document.activeElement;
    if (active instanceof HTMLElement && content.current?.contains(active)) {
      active.scrollIntoView?.({ block: "nearest" });
    }
  }, [toasts]);

  // The fragment follows the tab without adding history entries.
  useEffect(() => {
    if (window.location.hash !== `#${tab}`) {
      window.history.replaceState(window.history.state, "", `#${tab}`);
    }
  }, [tab]);

  useEffect(() => {
    const onHash = () => setTab(tabFromHash(window.location.hash));
    const onKey = (e: KeyboardEvent) => {
      const next = tabForShortcut(e);
      if (next) {
        e.preventDefault();
        setTab(next);
      }
    };
    window.addEventListener("hashchange", onHash);
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("hashchange", onHash);
      window.removeEventListener("keydown", onKey);
    };
  }, []);

  useEffect(() => {
    if (!bridge.available) return;
    let gone = false;
    const stops: Array<() => void> = [];
    const keep = (unlisten: (() => void) | null) => {
      if (!unlisten) return;
      if (gone) unlisten();
      else stops.push(unlisten);
    };
    void listenDesktopEvent("preferences-trigger-check", () => {
      setTab("updates");
      setCheckTrigger((n) => n + 1);
    }).then(keep);
    // Sent when the open window is asked for a tab again.
    void listenDesktopEvent<unknown>("preferences-select-tab", (e) => {
      if (typeof e.payload === "string" && isTab(e.payload)) setTab(e.payload);
    }).then(keep);
    return () => {
      gone = true;
      for (const unlisten of stops) unlisten();
    };
  }, [bridge]);

  const theme = snapshot?.general.theme;
  useEffect(() => {
    if (theme === undefined) return;
    const root = document.documentElement;
    const media = window.matchMedia?.("(prefers-color-scheme: dark)");
    const apply = () => {
      const resolved = resolveTheme(theme, media?.matches ?? false);
      root.dataset.theme = resolved.theme;
      root.dataset.themeMode = resolved.mode;
    };
    apply();
    if (theme !== "system" || !media) return;
    media.addEventListener?.("change", apply);
    return () => media.removeEventListener?.("change", apply);
  }, [theme]);

  const addToast = useCallback<AddToast>((message, variant, actions = []) => {
    setToasts((list) => [...list, { id: toastId(), message, variant, actions }]);
  }, []);
  const closeToast = useCallback((id: string) => {
    setToasts((list) => list.filter((toast) => toast.id !== id));
  }, []);

  // Every change of the list starts all timers again.
  const timers = useRef<number[]>([]);
  useEffect(() => {
    for (const timer of timers.current) window.clearTimeout(timer);
    timers.current = toasts.map((toast) =>
      window.setTimeout(
        () => closeToast(toast.id),
        toast.variant === "error" ? TOAST_MS.error : TOAST_MS.other,
      ),
    );
    return () => {
      for (const timer of timers.current) window.clearTimeout(timer);
    };
  }, [toasts, closeToast]);

  // Stays until a later write succeeds: until then the change is only in memory.
  const saveFailure = useSaveFailure(bridge);
  const shownToasts: Toast[] =
    saveFailure.reason === null
      ? toasts
      : [
          ...toasts,
          {
            id: SAVE_FAILURE_TOAST_ID,
            message: saveFailure.reason
              ? t("common.saveFailed", { reason: saveFailure.reason })
              : t("common.saveFailedNoReason"),
            variant: "error",
            actions: [{ label: t("common.close"), run: saveFailure.dismiss }],
          },
        ];

  const platform = typeof navigator === "undefined" ? "" : navigator.platform ?? "";
  const props = { bridge, snapshot, refresh, addToast };
  return (
    <div className="preferences">
      <nav className="sidebar" aria-label={t("app.title")}>
        <div className="brand">{t("app.brand")}</div>
        <ul>
          {TABS.map((key, index) => (
            <li key={key}>
              <button
                type="button"
                className={key === tab ? "tab-entry active" : "tab-entry"}
                aria-current={key === tab ? "page" : undefined}
                onClick={() => setTab(key)}
              >
                <span className="tab-icon" aria-hidden="true">
                  {TAB_ICONS[key]}
                </span>
                <span className="tab-label">{t(`tabs.${key}`)}</span>
                <span className="tab-hint" aria-hidden="true">
                  {shortcutHint(index + 1, platform)}
                </span>
              </button>
            </li>
          ))}
        </ul>
      </nav>
      <div className="content-column">
        <main className="content" ref={content}>
          <Suspense fallback={<p className="muted">{t("common.loading")}</p>}>
            {tab === "general" ? <GeneralTab {...props} /> : null}
            {tab === "updates" ? <UpdatesTab {...props} checkTrigger={checkTrigger} /> : null}
            {tab === "privacy" ? <PrivacyTab {...props} /> : null}
            {tab === "advanced" ? <AdvancedTab {...props} /> : null}
          </Suspense>
        </main>
        <Toasts toasts={shownToasts} onClose={closeToast} />
      </div>
    </div>
  );
}
