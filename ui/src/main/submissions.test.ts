import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { NotificationAction, NotificationOptions, PermissionState } from "../shared/plugins";
import {
  APPROVED_TITLE,
  REJECTED_TITLE,
  createSubmissionNotifier,
  parseSubmissionChange,
  submissionPageUrl,
  watchSubmissions,
} from "./submissions";
import type { Telemetry } from "./telemetry";

// The notification plugin as the page sees it: records what it is asked to show and lets the
// test click a shown notification.
function fakeNotifications(opts: { granted?: boolean; request?: PermissionState; failSend?: boolean } = {}) {
  const shown: Array<NotificationOptions & { id: number }> = [];
  const handlers = new Set<(a: NotificationAction) => void>();
  const api = {
    isPermissionGranted: vi.fn(async () => opts.granted ?? true),
    requestPermission: vi.fn(async (): Promise<PermissionState> => opts.request ?? "denied"),
    sendNotification: vi.fn(async (options: NotificationOptions) => {
      if (opts.failSend) throw "Command notification.notify not allowed by ACL";
      const id = shown.length + 100;
      shown.push({ ...options, id });
      return id;
    }),
    onAction: vi.fn(async (handler: (a: NotificationAction) => void) => {
      handlers.add(handler);
      return () => handlers.delete(handler);
    }),
  };
  return {
    api,
    shown,
    click: (id: number) => handlers.forEach((h) => h({ id, action: "default" })),
    listeners: () => handlers.size,
  };
}

function setup(opts?: Parameters<typeof fakeNotifications>[0]) {
  const notifications = fakeNotifications(opts);
  const opened: string[] = [];
  const notifier = createSubmissionNotifier({
    notifications: notifications.api,
    openUrl: async (url) => void opened.push(url),
    webUrl: "https://platform.example/",
  });
  return { ...notifications, notifier, opened };
}

beforeEach(() => {
  vi.spyOn(console, "warn").mockImplementation(() => {});
});

describe("submission notifications", () => {
  it.each([
    ["PUBLISHED", APPROVED_TITLE],
    ["AUTO_APPROVED", APPROVED_TITLE],
    ["VENDOR_APPROVED", APPROVED_TITLE],
    ["REJECTED", REJECTED_TITLE],
    ["TIER1_FAILED", REJECTED_TITLE],
    ["BLOCKED", REJECTED_TITLE],
    ["PENDING", null],
    ["IN_REVIEW", null],
    ["published", null],
  ])("a submission reaching %s shows %s", async (state, title) => {
    const { notifier, shown } = setup();
    await notifier.handle({ id: "s1", state, skillName: "pdf-tools" });
    expect(shown.map((n) => n.title)).toEqual(title ? [title] : []);
    if (title) expect(shown[0].body).toContain("pdf-tools");
  });

  it("shows each (submission, state) pair once", async () => {
    const { notifier, shown } = setup();
    const changes = [
      { id: "s1", state: "PUBLISHED" },
      { id: "s1", state: "PUBLISHED" },
      { id: "s2", state: "PUBLISHED" },
      { id: "s1", state: "BLOCKED" },
      { id: "s1", state: "BLOCKED" },
    ];
    await Promise.all(changes.map((change) => notifier.handle(change)));
    expect(shown.map((n) => n.title)).toEqual([APPROVED_TITLE, APPROVED_TITLE, REJECTED_TITLE]);
  });

  it("opens a rejected submission's page when its notification is clicked, and nothing else", async () => {
    const { notifier, shown, click, opened } = setup();
    await notifier.handle({ id: "s1", state: "PUBLISHED" });
    await notifier.handle({ id: "sub 2/x", state: "REJECTED" });
    // Only the notification whose click opens something offers the desktop a click.
    expect(shown.map((n) => n.clickable === true)).toEqual([false, true]);
    click(shown[0].id);
    click(999);
    expect(opened).toEqual([]);
    click(shown[1].id);
    expect(opened).toEqual(["https://platform.example/submissions/sub%202%2Fx"]);
  });

  it("asks for permission once and stays quiet when it is refused", async () => {
    const { notifier, shown, api } = setup({ granted: false, request: "denied" });
    await notifier.handle({ id: "s1", state: "PUBLISHED" });
    await notifier.handle({ id: "s2", state: "REJECTED" });
    expect(shown).toEqual([]);
    expect(api.requestPermission).toHaveBeenCalledTimes(1);
  });

  it("shows after a granted request", async () => {
    const { notifier, shown } = setup({ granted: false, request: "granted" });
    await notifier.handle({ id: "s1", state: "PUBLISHED" });
    expect(shown).toHaveLength(1);
  });

  it("stays quiet when the plugin is not reachable", async () => {
    const { notifier, api } = setup();
    api.isPermissionGranted.mockRejectedValue("Command notification.is_permission_granted not allowed by ACL");
    await expect(notifier.handle({ id: "s1", state: "PUBLISHED" })).resolves.toBeUndefined();
    expect(api.sendNotification).not.toHaveBeenCalled();
  });

  it("swallows a failing send", async () => {
    const { notifier } = setup({ failSend: true });
    await expect(notifier.handle({ id: "s1", state: "REJECTED" })).resolves.toBeUndefined();
  });

  it("stops listening for clicks when stopped", async () => {
    const { notifier, listeners, shown } = setup();
    await notifier.handle({ id: "s1", state: "REJECTED" });
    expect(listeners()).toBe(1);
    notifier.stop();
    expect(listeners()).toBe(0);
    await notifier.handle({ id: "s2", state: "REJECTED" });
    expect(shown).toHaveLength(1);
  });
});

describe("submission changes from the stream", () => {
  it.each([
    ['{"id":"s1","state":"PUBLISHED","skillName":"a"}', { id: "s1", state: "PUBLISHED", skillName: "a" }],
    ['{"id":"s1","state":"rejected"}', { id: "s1", state: "REJECTED", skillName: undefined }],
    ['{"id":"","state":"PUBLISHED"}', null],
    ['{"id":7,"state":"PUBLISHED"}', null],
    ['{"id":"s1"}', null],
    ["null", null],
    ["not json", null],
  ])("%s reads as %j", (data, expected) => {
    expect(parseSubmissionChange(data)).toEqual(expected);
  });

  it("puts the id into the page address safely", () => {
    expect(submissionPageUrl("a/../b?c", "https://platform.example")).toBe(
      "https://platform.example/submissions/a%2F..%2Fb%3Fc",
    );
  });
});

// A stand-in for the browser's EventSource that the test drives.
class FakeEventSource extends EventTarget {
  static last: FakeEventSource | null = null;
  closed = false;
  constructor(public url: string) {
    super();
    FakeEventSource.last = this;
  }
  close() {
    this.closed = true;
  }
  send(type: string, data: string) {
    this.dispatchEvent(new MessageEvent(type, { data }));
  }
}

describe("watching the stream", () => {
  const original = globalThis.EventSource;
  beforeEach(() => {
    globalThis.EventSource = FakeEventSource as unknown as typeof EventSource;
  });
  afterEach(() => {
    globalThis.EventSource = original;
  });

  it("follows the user's submissions, reports the stream's opening, and closes when stopped", async () => {
    const handled: unknown[] = [];
    const events: Array<[string, number | undefined]> = [];
    const telemetry = {
      streamEvent: async (event: string, openedAt?: number) => void events.push([event, openedAt]),
    } as unknown as Telemetry;
    const stop = watchSubmissions({ handle: async (c) => void handled.push(c), stop: () => {} }, telemetry);
    const source = FakeEventSource.last!;
    expect(source.url).toBe("/api/v1/submissions/stream?mine=1");
    source.dispatchEvent(new Event("open"));
    source.send("submission", '{"id":"s1","state":"PUBLISHED"}');
    source.send("message", '{"id":"s2","state":"BLOCKED"}');
    source.send("submission", "garbage");
    expect(handled).toEqual([
      { id: "s1", state: "PUBLISHED", skillName: undefined },
      { id: "s2", state: "BLOCKED", skillName: undefined },
    ]);
    expect(events.map(([name]) => name)).toEqual(["connected", "first-event", "first-event", "first-event"]);
    expect(events[1][1]).toEqual(expect.any(Number));
    stop();
    expect(source.closed).toBe(true);
  });
});
