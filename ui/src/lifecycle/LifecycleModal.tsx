import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { getInvoke, listenWhileMounted } from "../shared/loom";
import { type DetectedInstance, type LifecycleChoice, statusLine } from "./logic";
import { ActionButton, Footer, PageFrame } from "./parts";

const CHOICE_COMMANDS: Record<LifecycleChoice, string> = {
  "use-existing": "lifecycle_use_existing",
  "stop-and-replace": "lifecycle_stop_existing",
  "run-alongside": "lifecycle_run_alongside",
};

// An event without an instance (null, or an empty object) leaves the shown one in place.
function isPresent(payload: DetectedInstance | null | undefined): payload is DetectedInstance {
  return payload != null && typeof payload === "object" && Object.keys(payload).length > 0;
}

export function LifecycleModal() {
  const [detected, setDetected] = useState<DetectedInstance | null>(null);
  const [busy, setBusy] = useState(false);
  const [dontAskAgain, setDontAskAgain] = useState(false);
  // The flag is read by handlers before React re-renders, so a double click starts one action.
  const busyRef = useRef(false);
  const useButton = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    let gone = false;
    const invoke = getInvoke();
    if (invoke) {
      invoke("get_detected_instance").then(
        (reply) => {
          // A null reply must not hide an instance that an event already brought.
          if (!gone && reply != null) setDetected(reply as DetectedInstance);
        },
        () => {},
      );
    }
    const stop = listenWhileMounted<DetectedInstance | null>("lifecycle://detected", (e) => {
      if (!gone && isPresent(e.payload)) setDetected(e.payload);
    });
    return () => {
      gone = true;
      stop();
    };
  }, []);

  // The reply and the detection event may both arrive, the second after the user has moved on:
  // only a page where nothing has the focus yet gets it on the primary choice. In the same step
  // that shows the choices, before their first paint, so no key pressed meanwhile lands on the
  // page body.
  useLayoutEffect(() => {
    const active = document.activeElement;
    if (detected && (active === null || active === document.body)) useButton.current?.focus();
  }, [detected]);

  const choose = useCallback(
    async (choice: LifecycleChoice) => {
      if (busyRef.current) return;
      if (choice !== "run-alongside" && !detected) return;
      busyRef.current = true;
      setBusy(true);
      const invoke = getInvoke();
      if (!invoke) return;
      if (dontAskAgain) {
        try {
          await invoke("set_setting", { key: "loom.lifecycleDefault", value: choice });
        } catch (err) {
          console.warn("could not persist lifecycleDefault:", err);
        }
      }
      const command = CHOICE_COMMANDS[choice];
      const args =
        choice === "use-existing"
          ? { port: detected!.port }
          : choice === "stop-and-replace"
            ? { pid: detected!.pid }
            : undefined;
      try {
        // On success the native side closes this window, so the page stays busy.
        await invoke(command, args);
      } catch (err) {
        console.error(`${command} failed:`, err);
        busyRef.current = false;
        setBusy(false);
      }
    },
    [detected, dontAskAgain],
  );

  const cancel = useCallback(() => {
    getInvoke()?.("quit").catch(() => {});
  }, []);

  return (
    <PageFrame heading="Zezud Loom is already running">
      <div className="status" role="status">
        {detected ? statusLine(detected) : "Detecting running instances…"}
      </div>
      {detected && (
        <div className="actions">
          <ActionButton
            ref={useButton}
            primary
            title="Use that instance"
            help={`Open the running loom at port ${detected.port}.`}
            disabled={busy}
            onClick={() => void choose("use-existing")}
          />
          <ActionButton
            title="Stop it and use desktop app"
            help="SIGTERM (3s grace) → SIGKILL, then start a fresh sidecar."
            disabled={busy}
            onClick={() => void choose("stop-and-replace")}
          />
          <ActionButton
            title="Run alongside"
            help="Spawn this app on a separate port; both instances coexist."
            disabled={busy}
            onClick={() => void choose("run-alongside")}
          />
        </div>
      )}
      <Footer>
        {detected ? (
          <label className="remember">
            <input
              type="checkbox"
              checked={dontAskAgain}
              onChange={(e) => setDontAskAgain(e.target.checked)}
            />
            Don't ask again — always do this
          </label>
        ) : (
          <span />
        )}
        <button type="button" className="secondary" disabled={busy} onClick={cancel}>
          Cancel
        </button>
      </Footer>
    </PageFrame>
  );
}
