import { vi } from "vitest";
import type { LoomEvent } from "../shared/loom";

type Handler = (e: LoomEvent) => void;

// A stand-in for the framework's page-side API object: records calls in order and lets a test
// answer each command and fire events.
export function installLoom(answers: Record<string, (args?: Record<string, unknown>) => unknown>) {
  const calls: Array<{ command: string; args?: Record<string, unknown> }> = [];
  const handlers = new Map<string, Set<Handler>>();
  const invoke = vi.fn(async (command: string, args?: Record<string, unknown>) => {
    calls.push({ command, args });
    const answer = answers[command];
    if (!answer) throw new Error(`Command ${command} not allowed by ACL`);
    return answer(args);
  });
  const listen = vi.fn(async (event: string, handler: Handler) => {
    const set = handlers.get(event) ?? new Set<Handler>();
    set.add(handler);
    handlers.set(event, set);
    return () => set.delete(handler);
  });
  window.__LOOM__ = { core: { invoke }, event: { listen: listen as never } };
  return {
    calls,
    emit(event: string, payload: unknown) {
      for (const handler of handlers.get(event) ?? []) handler({ event, payload });
    },
    listenerCount(event: string) {
      return handlers.get(event)?.size ?? 0;
    },
  };
}

export function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
