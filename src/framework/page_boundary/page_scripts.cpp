#include "framework/page_boundary/page_scripts.hpp"

namespace orrery::framework {

// Injected at document start into every document of every frame, before any other script.
//
// This web engine aborts the whole program when a script window is opened during a click, before
// any handler of ours is asked. Script windows have two doors, window.open and document.open with
// three arguments (the same call by its older name), in every realm; both are replaced for good,
// so no document, nor a realm reaching into another, opens a window: a request is handed to the
// shell's own script in this document (window_request_script), which the shell judges by this
// document's presses.
//
// A document of another origin than the top frame's (an outside frame, any frame inside it, an
// opaque one) gets no native box (alert, confirm, prompt, print), no clipboard, no leave-page
// question and no walk through the window's history: the engine's signals for those do not say
// which document asked, so they are closed where the document calls them, in every realm. Each
// refusal is reported to the shell's script, which logs it.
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
  function tell(name, detail) {
    try { apply(dispatch, doc, [new PageEvent(name, { detail: detail })]); } catch (e) {}
  }
  function request(url) {
    if (url === undefined || url === null || String(url) === "") return null;
    try {
      tell("orrery-window-request", new PageURL(String(url), doc.baseURI).href);
    } catch (e) {}
    return null;
  }
  function lock(target, name, value) {
    try { defineProperty(target, name, { value: value, writable: false, configurable: false }); } catch (e) {}
  }
  lock(window, "open", function open(url) { return request(url); });
  lock(Document.prototype, "open", function open() {
    if (arguments.length > 2) return request(arguments[0]);
    return apply(nativeOpen, this, arguments);
  });

  var foreign = false;
  if (window !== window.top) {
    try { foreign = window.top.location.origin !== location.origin; } catch (e) { foreign = true; }
  }
  if (!foreign) return;
  function refuse(kind) { tell("orrery-refused", kind); }
  lock(window, "alert", function alert() { refuse("alert"); });
  lock(window, "confirm", function confirm() { refuse("confirm"); return false; });
  lock(window, "prompt", function prompt() { refuse("prompt"); return null; });
  lock(window, "print", function print() { refuse("print"); });
  try {
    defineProperty(Navigator.prototype, "clipboard", {
      get: function () { refuse("clipboard"); return undefined; }, configurable: false
    });
  } catch (e) {}
  var execCommand = Document.prototype.execCommand;
  lock(Document.prototype, "execCommand", function execCommand_(command) {
    var name = String(command).toLowerCase();
    if (name === "copy" || name === "cut" || name === "paste") { refuse("clipboard"); return false; }
    return apply(execCommand, this, arguments);
  });
  // The focus moves inside this document only while it holds it: a frame does not take the keys
  // from the page by script. (The shell's own script in the top document takes back what other
  // roads take.)
  var hasFocus = Document.prototype.hasFocus;
  function guardFocus(target, name) {
    var original = target[name];
    if (typeof original !== "function") return;
    lock(target, name, function focus() {
      if (!apply(hasFocus, doc, [])) { refuse("focus"); return; }
      return apply(original, this, arguments);
    });
  }
  guardFocus(HTMLElement.prototype, "focus");
  guardFocus(SVGElement.prototype, "focus");
  guardFocus(window, "focus");
  ["back", "forward", "go"].forEach(function (name) {
    lock(History.prototype, name, function () { refuse("history"); });
  });
  // First of the window's listeners: none after it sees the question.
  window.addEventListener("beforeunload", function (e) { e.stopImmediatePropagation(); }, true);
  try {
    defineProperty(window, "onbeforeunload", { get: function () { return null; }, set: function () {}, configurable: false });
  } catch (e) {}
})();
)JS";
}

// Injected at document start into every document of every frame, in a script world of the
// shell's own that pages cannot reach; only it can post to the channel it uses. It tells the
// shell of this document's trusted presses (a key held down is one press), of this document's
// window requests: script windows (see window_guard_script) and links with a target, to a mail
// address or clicked with the middle button that the page let through, and of the calls
// window_guard_script refused. The engine's own road for those opens nothing. The id names this
// document to the shell and never leaves this world.
//
// In the top document, a press and the keys after it belong to that document: the focus moves
// into a frame with a press in the frame or the Tab key, and when a frame's script takes it
// otherwise, it goes straight back to where it was.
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
  // A page that calls a refused box in a loop sends one report a second of each kind.
  var refusedAt = {};
  document.addEventListener("orrery-refused", function (e) {
    var kind = String(e.detail);
    var now = Date.now();
    if (refusedAt[kind] !== undefined && now - refusedAt[kind] < 1000) return;
    refusedAt[kind] = now;
    post({ refused: kind });
  });
  // The link a click landed on, inside shadow trees too.
  function linkOf(e) {
    var path = e.composedPath ? e.composedPath() : [e.target];
    for (var i = 0; i < path.length; i++) {
      var node = path[i];
      if (node && node.nodeType === 1 && (node.localName === "a" || node.localName === "area") &&
          node.hasAttribute("href")) return node;
    }
    return null;
  }
  // Registered before any script of the page: a page that handles the click itself keeps it.
  window.addEventListener("click", function (e) {
    if (e.defaultPrevented || e.button !== 0) return;
    var link = linkOf(e);
    if (!link) return;
    var href = link.getAttribute("href");
    var target = (link.getAttribute("target") || "").toLowerCase();
    if (!target) target = baseTarget();
    var mail = /^\s*mailto:/i.test(href);
    var here = ownTarget(target) ||
        document.querySelector("iframe[name='" + CSS.escape(target) + "'], frame[name='" + CSS.escape(target) + "']");
    if (!mail && here) {
      if (top && e.isTrusted && ownTarget(target) && typeof link.href === "string") {
        post({ navigate: link.href, top: true });
      }
      return;
    }
    e.preventDefault();
    ask(href);
  });
  // The middle button opens a link in the browser, as a browser opens it in a new tab.
  window.addEventListener("auxclick", function (e) {
    if (e.defaultPrevented || e.button !== 1) return;
    var link = linkOf(e);
    if (!link) return;
    e.preventDefault();
    ask(link.getAttribute("href"));
  });
  if (!top) return;
  var owned = false;
  var tabbing = false;
  var lastFocused = null;
  function isFrame(node) { return !!node && (node.localName === "iframe" || node.localName === "frame"); }
  window.addEventListener("mousedown", function (e) { if (e.isTrusted) owned = true; }, true);
  window.addEventListener("keydown", function (e) {
    if (!e.isTrusted) return;
    owned = true;
    if (e.key === "Tab") {
      tabbing = true;
      setTimeout(function () { tabbing = false; }, 0);
    }
  }, true);
  document.addEventListener("focusin", function (e) {
    if (e.isTrusted && !isFrame(e.target)) lastFocused = e.target;
  }, true);
  // Whether a frame of the page's own origin holds the focus: the page moved it there itself.
  function ownFrameFocused() {
    var frames = document.querySelectorAll("iframe, frame");
    for (var i = 0; i < frames.length; i++) {
      try {
        var inner = frames[i].contentDocument;
        if (inner && inner.hasFocus()) return true;
      } catch (e) {}
    }
    return false;
  }
  window.addEventListener("blur", function (e) {
    // The window itself lost the focus to another one: nothing of the page's was taken.
    if (!e.isTrusted || !document.hasFocus()) return;
    // A press in a frame holds its frame element active while the focus moves there.
    if (tabbing || document.querySelector("iframe:active, frame:active")) {
      owned = false;
      return;
    }
    if (!owned || ownFrameFocused()) return;
    post({ refused: "frame-focus" });
    // Once the engine has finished moving the focus (a move inside its own is not taken back):
    // this document again, and with it the field it had.
    setTimeout(function () {
      window.focus();
      if (lastFocused && lastFocused.isConnected && document.activeElement !== lastFocused) {
        lastFocused.focus({ preventScroll: true });
      }
    }, 0);
  });
})();
)JS";
}

}  // namespace orrery::framework
