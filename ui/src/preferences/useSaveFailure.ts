import { useCallback, useEffect, useState } from "react";
import { listenDesktopEvent, type DesktopBridge } from "../shared/useDesktopBridge";

export const SAVE_FAILED_EVENT = "settings://write-failed";
export const SAVE_RECOVERED_EVENT = "settings://write-recovered";
export const SAVE_FAILURE_TOAST_ID = "settings-save-failed";

// The reason the last settings write failed, until a later write succeeds or the user closes it.
// The shell writes changes after it has answered them, so only its events can tell.
export function useSaveFailure(bridge: DesktopBridge) {
  const [reason, setReason] = useState<string | null>(null);
  useEffect(() => {
    if (!bridge.available) return;
    let gone = false;
    const stops: Array<() => void> = [];
    const keep = (unlisten: (() => void) | null) => {
      if (!unlisten) return;
      if (gone) unlisten();
      else stops.push(unlisten);
    };
    void listenDesktopEvent<unknown>(SAVE_FAILED_EVENT, (e) => {
      const payload = e.payload as { error?: unknown } | null;
      setReason(typeof payload?.error === "string" ? payload.error : "");
    }).then(keep);
    void listenDesktopEvent(SAVE_RECOVERED_EVENT, () => setReason(null)).then(keep);
    return () => {
      gone = true;
      for (const unlisten of stops) unlisten();
    };
  }, [bridge]);
  const dismiss = useCallback(() => setReason(null), []);
  return { reason, dismiss };
}
