#include "framework/bridge.hpp"

namespace orrery::framework {

// Injected at document start into the top frame of every page. It defines the internal IPC
// object and the global API object, with the invoke key in every call, and keeps the page from
// opening windows: this web engine aborts on a script window opened during a click, and a link
// with a target would open nothing. Web and mail links go to the system opener instead.
std::string bridge_script(std::string_view invoke_key) {
  static constexpr std::string_view body = R"JS(
(function () {
  if (window.__LOOM_IPC__) return;
  var key = "@KEY@";
  var page = (crypto && crypto.getRandomValues)
      ? Array.from(crypto.getRandomValues(new Uint32Array(4))).map(function (n) { return n.toString(16); }).join("")
      : String(Math.random()).slice(2);
  var pending = new Map();
  var handlers = new Map();
  var nextId = 1;
  function post(message) {
    var channel = window.__loomIpc || (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.__loomIpc);
    if (!channel) throw new Error("the desktop bridge is not available");
    channel.postMessage(JSON.stringify(message));
  }
  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      pending.set(id, { resolve: resolve, reject: reject });
      try {
        post({ cmd: String(cmd), args: args === undefined ? {} : args, id: id, page: page, key: key });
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
  var api = Object.freeze({
    core: Object.freeze({ invoke: invoke }),
    event: Object.freeze({
      listen: listen,
      unlisten: unlisten,
      emit: function (event, payload) { return invoke("event.emit", { event: String(event), payload: payload === undefined ? null : payload }); },
      emitTo: function (target, event, payload) { return invoke("event.emit_to", { target: String(target), event: String(event), payload: payload === undefined ? null : payload }); }
    }),
    shell: Object.freeze({ open: function (url) { return invoke("shell.open", { path: String(url) }); } }),
    deepLink: Object.freeze({ getCurrent: function () { return invoke("deep_link.get_current", {}); } })
  });
  function openOutside(url) {
    var href;
    if (url === undefined || url === null || String(url) === "") return;
    try { href = new URL(String(url), document.baseURI).href; } catch (e) { return; }
    if (!/^(https?|mailto):/i.test(href)) return;
    try {
      post({ open: href, id: nextId++, page: page, key: key });
    } catch (e) {}
  }
  var guardedOpen = function (url) { openOutside(url); return null; };
  try {
    Object.defineProperty(window, "open", { value: guardedOpen, writable: false, configurable: false });
  } catch (e) {
    window.open = guardedOpen;
  }
  // Last in the click's path, so a page that handles the click itself keeps it.
  window.addEventListener("click", function (e) {
    if (e.defaultPrevented || e.button !== 0 || !e.target || !e.target.closest) return;
    var link = e.target.closest("a[href], area[href]");
    if (!link) return;
    var target = (link.getAttribute("target") || "").toLowerCase();
    if (target === "" || target === "_self" || target === "_parent" || target === "_top") return;
    e.preventDefault();
    openOutside(link.getAttribute("href"));
  });
  Object.defineProperty(window, "__LOOM_IPC__", { value: ipc });
  Object.defineProperty(window, "__LOOM__", { value: api });
})();
)JS";
  std::string script(body);
  script.replace(script.find("@KEY@"), 5, invoke_key);
  return script;
}

}  // namespace orrery::framework
