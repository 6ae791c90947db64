// Access to the framework's page-side API object. Every page must also run in a plain browser,
// so each function is looked up at the moment of use and may be missing.

export type Invoke = (command: string, args?: Record<string, unknown>) => Promise<unknown>;
export type Unlisten = () => void;
export interface LoomEvent<T = unknown> {
  event: string;
  payload: T;
}
export type Listen = <T = unknown>(
  event: string,
  handler: (e: LoomEvent<T>) => void,
) => Promise<Unlisten>;

interface LoomApi {
  core?: { invoke?: Invoke };
  event?: { listen?: Listen };
  shell?: { open?: (url: string) => Promise<unknown> };
}

// The framework's internal IPC object; its presence marks a page running inside the shell.
interface LoomIpc {
  invoke?: Invoke;
}

declare global {
  interface Window {
    __LOOM__?: LoomApi;
    __LOOM_IPC__?: LoomIpc;
  }
}

export function getInvoke(): Invoke | null {
  const api = typeof window === "undefined" ? undefined : window.__LOOM__;
  const core = api?.core;
  const invoke = core?.invoke;
  return typeof invoke === "function" ? invoke.bind(core) : null;
}

export function getListen(): Listen | null {
  const api = typeof window === "undefined" ? undefined : window.__LOOM__;
  const events = api?.event;
  const listen = events?.listen;
  return typeof listen === "function" ? (listen.bind(events) as Listen) : null;
}

// Listens while a component lives: the returned cleanup also covers a subscription that
// completes after the component went away. A failure to listen is ignored.
export function listenWhileMounted<T>(event: string, handler: (e: LoomEvent<T>) => void): () => void {
  const listen = getListen();
  if (!listen) {
    return () => {};
  }
  let unlisten: Unlisten | null = null;
  let gone = false;
  listen<T>(event, handler).then(
    (stop) => {
      if (gone) {
        stop();
      } else {
        unlisten = stop;
      }
    },
    () => {},
  );
  return () => {
    gone = true;
    unlisten?.();
  };
}
