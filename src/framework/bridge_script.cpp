#include "framework/bridge.hpp"

namespace orrery::framework {

// Injected at document start into the top-level documents of an origin that holds grants, each
// origin with its own key. It defines the internal IPC object and the global API object. What
// the key travels through is
// captured before any script of the page runs, so no global the page replaces ever sees it. The
// engine's address lists ignore the port, so the script checks its document's whole origin
// first and leaves a page of any other one untouched.
std::string bridge_script(std::string_view invoke_key, std::string_view origin) {
  static constexpr std::string_view body = R"JS(
(function () {
  if (location.origin !== @ORIGIN@ || window.__LOOM_IPC__) return;
  var key = "@KEY@";
  var apply = Reflect.apply;
  var stringify = JSON.stringify;
  var defineProperty = Object.defineProperty;
  var channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.__loomIpc;
  var postMessage = channel ? channel.postMessage : null;
  var page = (crypto && crypto.getRandomValues)
      ? Array.from(crypto.getRandomValues(new Uint32Array(4))).map(function (n) { return n.toString(16); }).join("")
      : String(Math.random()).slice(2);
  var pending = new Map();
  var handlers = new Map();
  var nextId = 1;
  function text(value) {
    var out = apply(stringify, JSON, [value]);
    return typeof out === "string" ? out : "null";
  }
  // `fields`: JSON members, without braces, that the key is put in front of. Plain string
  // concatenation: no method of the page's runs while the key is in hand.
  function post(fields) {
    if (!postMessage) throw new Error("the desktop bridge is not available");
    apply(postMessage, channel, ["{\"key\":\"" + key + "\",\"page\":\"" + page + "\"," + fields + "}"]);
  }
  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      pending.set(id, { resolve: resolve, reject: reject });
      try {
        post("\"id\":" + id + ",\"cmd\":" + text(String(cmd)) + ",\"args\":" + text(args === undefined ? {} : args));
      } catch (e) {
        pending.delete(id);
        reject(String(e && e.message ? e.message : e));
      }
    });
  }
  var ipc = Object.freeze({
    invoke: invoke,
    __resolve: function (forPage, id, ok, payload) {
      if (forPage !== page) return;
      var p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      (ok ? p.resolve : p.reject)(payload);
    },
    __event: function (name, payload) {
      handlers.forEach(function (h, id) {
        if (h.event !== name) return;
        try { h.fn({ event: name, id: id, payload: payload }); } catch (e) { console.error(e); }
      });
    }
  });
  function listen(event, fn) {
    var id = nextId++;
    handlers.set(id, { event: String(event), fn: fn });
    return invoke("event.listen", { event: String(event), handler: id }).then(function () {
      return function () { unlisten(event, id); };
    }, function (e) { handlers.delete(id); throw e; });
  }
  function unlisten(event, id) {
    if (!handlers.delete(id)) return Promise.resolve();
    return invoke("event.unlisten", { event: String(event), handler: id }).catch(function () {});
  }
  function messageDialog(buttons) {
    return function (message, options) {
      var o = typeof options === "string" ? { title: options } : Object.assign({}, options);
      o.message = String(message);
      o.buttons = buttons;
      return invoke("dialog.message", o).then(function (yes) { return yes === true; });
    };
  }
  // Notifications this page showed, by the id the shell gave them: a click goes to its owner.
  var shownNotifications = new Map();
  var actionHandlers = new Set();
  var actionWatch = null;
  function watchNotificationActions() {
    if (!actionWatch) {
      actionWatch = listen("notification://action", function (e) {
        var p = e.payload || {};
        var onClick = shownNotifications.get(p.id);
        if (!onClick) return;
        onClick(p);
        actionHandlers.forEach(function (fn) { try { fn(p); } catch (err) { console.error(err); } });
      }).catch(function (err) { actionWatch = null; throw err; });
    }
    return actionWatch;
  }
  // clickable() is asked when the notification goes out, after the caller's own statements.
  function showNotification(title, body, onClick, clickable) {
    return watchNotificationActions().catch(function () {}).then(function () {
      return invoke("notification.notify", { title: String(title), body: body === undefined || body === null ? "" : String(body), clickable: clickable() === true });
    }).then(function (id) {
      shownNotifications.set(id, onClick || function () {});
      return id;
    });
  }
  var permissionState = "default";
  function settlePermission(p) {
    permissionState = p === "granted" || p === true ? "granted" : "denied";
    return permissionState;
  }
  var api = Object.freeze({
    core: Object.freeze({ invoke: invoke }),
    event: Object.freeze({
      listen: listen,
      unlisten: unlisten,
      emit: function (event, payload) { return invoke("event.emit", { event: String(event), payload: payload === undefined ? null : payload }); },
      emitTo: function (target, event, payload) { return invoke("event.emit_to", { target: String(target), event: String(event), payload: payload === undefined ? null : payload }); }
    }),
    shell: Object.freeze({ open: function (url) { return invoke("shell.open", { path: String(url) }); } }),
    deepLink: Object.freeze({ getCurrent: function () { return invoke("deep_link.get_current", {}); } }),
    dialog: Object.freeze({
      open: function (options) { return invoke("dialog.open", options || {}); },
      save: function (options) { return invoke("dialog.save", options || {}); },
      message: function (message, options) { return messageDialog("ok")(message, options).then(function () {}); },
      ask: messageDialog("yes_no"),
      confirm: messageDialog("ok_cancel")
    }),
    notification: Object.freeze({
      isPermissionGranted: function () { return invoke("notification.is_permission_granted", {}); },
      requestPermission: function () { return invoke("notification.request_permission", {}).then(settlePermission, function () { return settlePermission("denied"); }); },
      sendNotification: function (options) {
        var o = typeof options === "string" ? { title: options } : (options || {});
        return showNotification(o.title === undefined ? "" : o.title, o.body, null, function () { return o.clickable === true; });
      },
      onAction: function (fn) {
        actionHandlers.add(fn);
        watchNotificationActions().catch(function () {});
        return function () { actionHandlers.delete(fn); };
      }
    })
  });
  // The pages' Notification interface shows the desktop's notifications.
  class PageNotification extends EventTarget {
    #clickListeners = 0;
    constructor(title, options) {
      super();
      var o = options || {};
      var self = this;
      this.title = String(title);
      this.body = o.body === undefined || o.body === null ? "" : String(o.body);
      this.tag = o.tag === undefined ? "" : String(o.tag);
      this.data = o.data === undefined ? null : o.data;
      this.onclick = null;
      this.onshow = null;
      this.onerror = null;
      this.onclose = null;
      function fire(type) {
        var event = new Event(type, { cancelable: type === "click" });
        var handler = self["on" + type];
        if (typeof handler === "function") {
          try { handler.call(self, event); } catch (err) { console.error(err); }
        }
        self.dispatchEvent(event);
      }
      showNotification(this.title, this.body, function () { fire("click"); }, function () {
        return typeof self.onclick === "function" || self.#clickListeners > 0;
      }).then(function () { fire("show"); }, function () { fire("error"); });
    }
    addEventListener(type, listener, options) {
      if (String(type) === "click" && listener) this.#clickListeners += 1;
      return super.addEventListener(type, listener, options);
    }
    close() {}
    static get permission() {
      if (permissionState === "default") {
        invoke("notification.is_permission_granted", {}).then(function (ok) {
          if (permissionState === "default") settlePermission(ok);
        }, function () {});
      }
      return permissionState;
    }
    static requestPermission(callback) {
      return api.notification.requestPermission().then(function (p) {
        if (typeof callback === "function") callback(p);
        return p;
      });
    }
  }
  defineProperty(window, "Notification", { value: PageNotification, writable: true, configurable: true });
  defineProperty(window, "__LOOM_IPC__", { value: ipc });
  defineProperty(window, "__LOOM__", { value: api });
})();
)JS";
  std::string script(body);
  script.replace(script.find("@ORIGIN@"), 8, js_literal(std::string(origin)));
  script.replace(script.find("@KEY@"), 5, invoke_key);
  return script;
}

// Injected at document start into every document of every frame, before any other script. This
// web engine aborts the whole program when a script window is opened during a click, before any
// handler of ours is asked. Script windows have two doors, window.open and document.open with
// three arguments (the same call by its older name), in every realm; both are replaced for good,
// so no document, nor a realm reaching into another, opens a window: a request is handed to the
// shell's own script in this document (window_request_script), which the shell judges by this
// document's presses.
std::string window_guard_script() {
  return R"JS(
(function () {
  var apply = Reflect.apply;
  var defineProperty = Object.defineProperty;
  var dispatch = EventTarget.prototype.dispatchEvent;
  var PageEvent = CustomEvent;
  var PageURL = URL;
  var doc = document;
  var nativeOpen = Document.prototype.open;
  function request(url) {
    if (url === undefined || url === null || String(url) === "") return null;
    try {
      var href = new PageURL(String(url), doc.baseURI).href;
      apply(dispatch, doc, [new PageEvent("orrery-window-request", { detail: href })]);
    } catch (e) {}
    return null;
  }
  var guardedOpen = function open(url) { return request(url); };
  var guardedDocumentOpen = function open() {
    if (arguments.length > 2) return request(arguments[0]);
    return apply(nativeOpen, this, arguments);
  };
  try {
    defineProperty(window, "open", { value: guardedOpen, writable: false, configurable: false });
  } catch (e) {}
  try {
    defineProperty(Document.prototype, "open", { value: guardedDocumentOpen, writable: false, configurable: false });
  } catch (e) {}
})();
)JS";
}

// Injected at document start into every document of every frame, in a script world of the
// shell's own that pages cannot reach; only it can post to the channel it uses. It tells the
// shell of this document's trusted presses (a key held down is one press) and of this document's
// window requests: script windows (see window_guard_script) and links with a target or to a mail
// address that the page let through. The engine's own road for those opens nothing. The id
// names this document to the shell and never leaves this world.
std::string window_request_script() {
  return R"JS(
(function () {
  var channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.__loomGuard;
  if (!channel) return;
  var id = Array.from(crypto.getRandomValues(new Uint32Array(4))).map(function (n) { return n.toString(16); }).join("");
  var top = window === window.top;
  // A frame's first, empty document is its creator's (same origin, no content of its own): its
  // presses and requests are that document's, and so on up.
  function owner() {
    if (!top && location.href === "about:blank") {
      try {
        var creator = window.parent.__orreryDocument;
        if (typeof creator === "string") return creator;
      } catch (e) {}
    }
    return id;
  }
  // Seen in this world only: a page's scripts have their own view of the window.
  Object.defineProperty(window, "__orreryDocument", { get: owner });
  function post(fields) {
    fields.doc = owner();
    fields.origin = location.origin;
    channel.postMessage(JSON.stringify(fields));
  }
  function ask(url) {
    var href;
    if (url === undefined || url === null || String(url) === "") return;
    try { href = new URL(String(url), document.baseURI).href; } catch (e) { return; }
    post({ open: href });
  }
  window.addEventListener("mousedown", function (e) { if (e.isTrusted) post({ press: true }); }, true);
  window.addEventListener("keydown", function (e) { if (e.isTrusted && !e.repeat) post({ press: true }); }, true);
  // The top document tells of the navigations of its own frame that a press on its own links and
  // forms sets off: the shell names the asker of one that carries no referrer so. No other
  // document can click or submit in this one.
  function ownTarget(target) {
    return target === "" || target === "_self" || target === "_top" || target === "_parent";
  }
  function baseTarget() {
    var base = document.querySelector("base[target]");
    return base ? base.getAttribute("target").toLowerCase() : "";
  }
  if (top) {
    window.addEventListener("submit", function (e) {
      if (!e.isTrusted || e.defaultPrevented || !e.target || !e.target.getAttribute) return;
      var form = e.target;
      var by = e.submitter || null;
      var target = ((by && by.getAttribute("formtarget")) || form.getAttribute("target") || baseTarget()).toLowerCase();
      if (!ownTarget(target)) return;
      try {
        var url = new URL((by && by.hasAttribute("formaction")) ? by.formAction : form.action, document.baseURI);
        var method = ((by && by.hasAttribute("formmethod")) ? by.formMethod : form.method).toLowerCase();
        if (method === "get") url.search = new URLSearchParams(new FormData(form, by)).toString();
        post({ navigate: url.href, top: true });
      } catch (err) {}
    });
  }
  document.addEventListener("orrery-window-request", function (e) {
    if (typeof e.detail === "string") ask(e.detail);
  });
  // Registered before any script of the page: a page that handles the click itself keeps it.
  window.addEventListener("click", function (e) {
    if (e.defaultPrevented || e.button !== 0 || !e.target || !e.target.closest) return;
    var link = e.target.closest("a[href], area[href]");
    if (!link) return;
    var href = link.getAttribute("href");
    var target = (link.getAttribute("target") || "").toLowerCase();
    if (!target) target = baseTarget();
    var mail = /^\s*mailto:/i.test(href);
    var here = ownTarget(target) ||
        document.querySelector("iframe[name='" + CSS.escape(target) + "'], frame[name='" + CSS.escape(target) + "']");
    if (!mail && here) {
      if (top && e.isTrusted && ownTarget(target)) post({ navigate: link.href, top: true });
      return;
    }
    e.preventDefault();
    ask(href);
  });
})();
)JS";
}

}  // namespace orrery::framework
