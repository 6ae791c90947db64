// The framework's notification and dialog page modules: the shell's injected API object when it is
// there, else the plugins' commands over the IPC object. In a plain browser every call fails, and
// callers fall back.
import type { LoomEvent } from "./loom";

export type PermissionState = "granted" | "denied" | "default";

export interface NotificationOptions {
  title: string;
  body?: string;
  // Whether a click on it does something: only then does the desktop offer one.
  clickable?: boolean;
}

// A click on a notification, as the plugin reports it to the page that sent it.
export interface NotificationAction {
  id: number;
  action: string;
}

export interface DialogOpenOptions {
  directory?: boolean;
  multiple?: boolean;
  title?: string;
  defaultPath?: string;
}

export const NOTIFICATION_ACTION_EVENT = "notification://action";

// The page modules of the framework's API object, when the shell injected them.
interface PluginApi {
  notification?: {
    isPermissionGranted?: () => Promise<unknown>;
    requestPermission?: () => Promise<unknown>;
    sendNotification?: (options: NotificationOptions) => Promise<unknown>;
    onAction?: (handler: (payload: unknown) => void) => unknown;
  };
  dialog?: { open?: (options: DialogOpenOptions) => Promise<unknown> };
}

function pluginApi(): PluginApi {
  return ((typeof window === "undefined" ? undefined : window.__LOOM__) ?? {}) as PluginApi;
}

function ipcInvoke() {
  const ipc = typeof window === "undefined" ? undefined : window.__LOOM_IPC__;
  const invoke = ipc?.invoke;
  if (typeof invoke !== "function") throw new Error("the desktop bridge is not available");
  return invoke.bind(ipc);
}

export async function isPermissionGranted(): Promise<boolean> {
  const module = pluginApi().notification;
  const answer = module?.isPermissionGranted
    ? await module.isPermissionGranted()
    : await ipcInvoke()("notification.is_permission_granted", {});
  return answer === true;
}

export async function requestPermission(): Promise<PermissionState> {
  const module = pluginApi().notification;
  const answer = module?.requestPermission
    ? await module.requestPermission()
    : await ipcInvoke()("notification.request_permission", {});
  return answer === "granted" || answer === true ? "granted" : answer === "denied" ? "denied" : "default";
}

// Shows one notification; the plugin's id for it, which its clicks carry.
export async function sendNotification(options: NotificationOptions): Promise<number | null> {
  const message = { title: options.title, body: options.body ?? "", clickable: options.clickable === true };
  const module = pluginApi().notification;
  const id = module?.sendNotification
    ? await module.sendNotification(message)
    : await ipcInvoke()("notification.notify", message);
  return typeof id === "number" ? id : null;
}

function toAction(payload: unknown): NotificationAction | null {
  const value = payload as Partial<NotificationAction> | null;
  if (!value || typeof value.id !== "number") return null;
  return { id: value.id, action: typeof value.action === "string" ? value.action : "default" };
}

// Listens to clicks on this page's notifications; resolves to the function that stops listening.
export async function onAction(handler: (action: NotificationAction) => void): Promise<() => void> {
  const deliver = (payload: unknown) => {
    const action = toAction(payload);
    if (action) handler(action);
  };
  const module = pluginApi().notification;
  if (module?.onAction) {
    const stop = module.onAction(deliver);
    return typeof stop === "function" ? (stop as () => void) : () => {};
  }
  const events = window.__LOOM__?.event;
  if (typeof events?.listen !== "function") throw new Error("the desktop bridge is not available");
  return events.listen(NOTIFICATION_ACTION_EVENT, (e: LoomEvent<unknown>) => deliver(e.payload));
}

// Asks for files or folders; null when the person cancels.
export async function openDialog(options: DialogOpenOptions): Promise<string | string[] | null> {
  const module = pluginApi().dialog;
  const answer = module?.open ? await module.open(options) : await ipcInvoke()("dialog.open", { ...options });
  if (answer === null || typeof answer === "string") return answer;
  if (Array.isArray(answer) && answer.every((item) => typeof item === "string")) return answer;
  throw new Error("the folder dialog gave an unreadable answer");
}
