import { useCallback, useEffect, useRef, useState } from "react";
import { getInvoke, listenWhileMounted } from "../shared/loom";
import { errorText, type InstanceRow, rowTitle, toRows } from "./logic";
import { Footer, PageFrame } from "./parts";

export function InstancesView() {
  const [rows, setRows] = useState<InstanceRow[] | null>(null);
  const [busy, setBusy] = useState(false);
  // Why the last stop failed; the row stays, since its process is still there.
  const [stopError, setStopError] = useState<string | null>(null);
  const busyRef = useRef(false);
  const mounted = useRef(true);

  const load = useCallback(async () => {
    const invoke = getInvoke();
    let next: InstanceRow[] = [];
    if (invoke) {
      try {
        next = toRows(await invoke("list_loom_instances"));
      } catch (err) {
        console.error("list_loom_instances failed:", err);
      }
    }
    if (mounted.current) setRows(next);
  }, []);

  useEffect(() => {
    mounted.current = true;
    void load();
    const stop = listenWhileMounted("loom-instances://refresh", () => void load());
    return () => {
      mounted.current = false;
      stop();
    };
  }, [load]);

  const runBusy = useCallback(async (work: () => Promise<void>) => {
    busyRef.current = true;
    setBusy(true);
    try {
      await work();
    } finally {
      busyRef.current = false;
      if (mounted.current) setBusy(false);
    }
  }, []);

  const switchTo = useCallback(
    (row: InstanceRow) => {
      if (busyRef.current) return;
      void runBusy(async () => {
        const invoke = getInvoke();
        if (!invoke) return;
        try {
          await invoke("switch_to_loom_instance", { port: row.port });
        } catch (err) {
          console.error("switch failed:", err);
        }
      });
    },
    [runBusy],
  );

  const stop = useCallback(
    (row: InstanceRow) => {
      if (busyRef.current) return;
      if (!window.confirm(`Stop loom instance pid ${row.pid}?`)) return;
      setStopError(null);
      void runBusy(async () => {
        const invoke = getInvoke();
        if (!invoke) return;
        try {
          await invoke("stop_loom_instance", { pid: row.pid });
        } catch (err) {
          console.error("stop failed:", err);
          if (mounted.current) setStopError(errorText(err));
          return;
        }
        await load();
      });
    },
    [load, runBusy],
  );

  return (
    <PageFrame heading="Loom Instances">
      {rows === null ? (
        <div className="status" role="status">
          Loading…
        </div>
      ) : (
        <>
          {stopError && (
            <div className="status error" role="alert">
              {stopError}
            </div>
          )}
          <ul className="instances">
            {rows.length === 0 ? (
              <li className="instance empty" aria-disabled="true">
                <span className="action-title">No other instances</span>
                <span className="action-help">Zezud Loom is the only running instance.</span>
              </li>
            ) : (
              rows.map((row) => (
                <li
                  key={`${row.pid}:${row.port}`}
                  className={row.isSelf ? "instance self" : "instance"}
                  data-pid={row.pid}
                >
                  <span className="action-title">{rowTitle(row)}</span>
                  <span className="row-buttons">
                    <button
                      type="button"
                      disabled={row.isSelf || busy}
                      onClick={() => switchTo(row)}
                    >
                      Switch
                    </button>
                    <button
                      type="button"
                      disabled={row.isSelf || busy}
                      onClick={() => stop(row)}
                    >
                      Stop
                    </button>
                  </span>
                </li>
              ))
            )}
          </ul>
        </>
      )}
      {rows !== null && (
        <Footer>
          <span />
          <button type="button" className="secondary" disabled={busy} onClick={() => void load()}>
            Refresh
          </button>
        </Footer>
      )}
    </PageFrame>
  );
}
