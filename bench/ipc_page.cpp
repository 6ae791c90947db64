/*
 * Builds the bridge benchmark's page, serves it from a loopback HTTP server and reads its result
 * back. parse_counts gives the counts, ipc_page puts them into the timing script after the
 * caller's bridge script, and PageServer serves that HTML at "/" from its own thread. When the
 * page finishes, it writes "ipc-bench:<json>" into its title. report_from_title turns that title
 * into one line, and print_report writes the line and picks the exit status.
 */
#include "ipc_page.hpp"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

namespace orrery::bench {
namespace {

// Round trips one after another, each timed alone; then one burst of native events timed from
// the request to the last one heard. A short warm-up first, so the script engine's compilers
// have settled before anything counts.
constexpr std::string_view timing_script = R"JS(
(function () {
  var calls = @CALLS@, events = @EVENTS@, warmup = Math.min(500, calls);
  function report(text) { document.title = "ipc-bench:" + text; }
  function clockStep() {
    var step = Infinity;
    for (var i = 0; i < 50; i++) {
      var a = performance.now(), b = a;
      while (b === a) b = performance.now();
      step = Math.min(step, b - a);
    }
    return step;
  }
  async function run() {
    var bridge = window.__benchBridge;
    for (var i = 0; i < warmup; i++) await bridge.invoke();
    var times = new Float64Array(calls);
    var begin = performance.now();
    for (var j = 0; j < calls; j++) {
      var t = performance.now();
      await bridge.invoke();
      times[j] = performance.now() - t;
    }
    var callsMs = performance.now() - begin;
    times.sort();
    var rank = function (p) { return times[Math.max(0, Math.ceil(p * calls) - 1)]; };
    var heard = 0, lastHeard;
    var allHeard = new Promise(function (resolve) { lastHeard = resolve; });
    await bridge.listen(function () { if (++heard === events) lastHeard(performance.now()); });
    var start = performance.now();
    bridge.start(events);
    var end = await allHeard;
    var us = function (ms) { return Math.round(ms * 1000); };
    report(JSON.stringify({
      calls: calls, min_us: us(times[0]), p50_us: us(rank(0.5)), p99_us: us(rank(0.99)),
      max_us: us(times[calls - 1]), calls_per_s: Math.round(calls * 1000 / callsMs),
      events: events, events_us: us(end - start),
      events_per_s: Math.round(events * 1000 / (end - start)), clock_us: us(clockStep())
    }));
  }
  window.addEventListener("load", function () {
    setTimeout(function () {
      run().catch(function (e) { report(JSON.stringify({ error: String(e && e.message ? e.message : e) })); });
    }, 200);
  });
})();
)JS";

// Each search resumes just past the text that was inserted, so a replacement that itself contains
// `from` is never scanned again; for example, "@CALLS@" becomes "10000" once.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// from_chars must use up the whole string, so "", "12x", "-3", "+5", " 7", "0" and any value too
// large for an int all give nullopt.
std::optional<int> positive(const char* text) {
  int value = 0;
  const std::string_view view(text);
  const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
  if (error != std::errc() || end != view.data() + view.size() || value <= 0) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

// argv[0] is the program name; argv[1] sets calls and argv[2] sets events, and a count that is not
// given keeps its default. For example, "prog 500" gives calls 500 and events 10000.
std::optional<IpcCounts> parse_counts(int argc, char** argv) {
  IpcCounts counts;
  // The order here ties each argument's position to the field it fills.
  int* const fields[] = {&counts.calls, &counts.events};
  if (argc > 3) {
    std::fprintf(stderr, "usage: %s [calls] [events]\n", argv[0]);
    return std::nullopt;
  }
  for (int i = 1; i < argc; ++i) {
    const auto value = positive(argv[i]);
    if (!value) {
      std::fprintf(stderr, "not a positive count: %s\n", argv[i]);
      return std::nullopt;
    }
    *fields[i - 1] = *value;
  }
  return counts;
}

// The bridge script comes first, so window.__benchBridge exists before the timing script runs.
// Both scripts are passed as format arguments, so the braces inside them are never read as format
// fields.
std::string ipc_page(std::string_view bridge_script, const IpcCounts& counts) {
  std::string timing(timing_script);
  replace_all(timing, "@CALLS@", std::to_string(counts.calls));
  replace_all(timing, "@EVENTS@", std::to_string(counts.events));
  return fmt::format(
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>ipc bench</title></head>"
      "<body><p>Measuring the bridge.</p><script>{}</script><script>{}</script></body></html>",
      bridge_script, timing);
}

// Any other title, such as the page's first "ipc bench", gives nullopt, so callers keep waiting
// for later title changes.
std::optional<PageReport> report_from_title(std::string_view title) {
  constexpr std::string_view prefix = "ipc-bench:";
  if (!title.starts_with(prefix)) {
    return std::nullopt;
  }
  // Parsing without exceptions yields a discarded value on bad JSON, which is not an object and so
  // becomes a failed report.
  const auto seen = nlohmann::json::parse(title.substr(prefix.size()), nullptr, false);
  if (!seen.is_object()) {
    return PageReport{false, "unreadable report: " + std::string(title)};
  }
  if (seen.contains("error")) {
    // dump() keeps the JSON quotes, so a message of boom prints as "boom".
    return PageReport{false, "the page failed: " + seen["error"].dump()};
  }
  std::string line;
  // nlohmann::json keeps object keys sorted, so the pairs come out in alphabetical order; for
  // example, {"min_us":12,"calls":5} becomes "calls=5 min_us=12".
  for (const auto& [key, value] : seen.items()) {
    line += fmt::format("{}{}={}", line.empty() ? "" : " ", key, value.dump());
  }
  return PageReport{true, line};
}

// A good report goes to standard output with status 0, and a failure goes to standard error with
// status 1. The stream is flushed at once, so the line is out even if the process then ends
// without normal teardown.
int print_report(const PageReport& report) {
  std::FILE* const out = report.ok ? stdout : stderr;
  std::fprintf(out, "%s\n", report.line.c_str());
  std::fflush(out);
  return report.ok ? 0 : 1;
}

// Kept behind a pointer so that the header does not need httplib.
struct PageServer::State {
  httplib::Server server;
  std::thread thread;
};

// The route is registered before binding, and it owns the HTML, so every request gets the same
// bytes for as long as the server lives.
PageServer::PageServer(std::string html) : m_state(std::make_unique<State>()) {
  m_state->server.Get(
      "/", [html = std::move(html)](const httplib::Request&, httplib::Response& response) {
        // Tells the web view not to keep the page, so each load fetches it afresh.
        response.set_header("Cache-Control", "no-store");
        // A cross-origin isolated page reads its clock in 20 µs steps; any other page in 1 ms
        // steps, too coarse for one round trip.
        response.set_header("Cross-Origin-Opener-Policy", "same-origin");
        response.set_header("Cross-Origin-Embedder-Policy", "require-corp");
        response.set_content(html, "text/html; charset=utf-8");
      });
  // A port of zero or less means binding failed: the URL stays empty and no thread starts, which
  // callers detect through url().
  const int port = m_state->server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    return;
  }
  m_url = fmt::format("http://127.0.0.1:{}/", port);
  // The thread uses m_state through this; the State object lives until the destructor joins the
  // thread.
  m_state->thread = std::thread([this] { m_state->server.listen_after_bind(); });
  // The server ignores a stop before it runs, which would leave the destructor waiting forever.
  for (int waited = 0; waited < 5000 && !m_state->server.is_running(); ++waited) {
    // At most about five seconds of 1 ms sleeps; if the server still is not running, the
    // constructor returns anyway with the URL set.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// stop() makes listen_after_bind return so that the join can finish; when binding failed, no
// thread was ever started and it is not joinable.
PageServer::~PageServer() {
  m_state->server.stop();
  if (m_state->thread.joinable()) {
    m_state->thread.join();
  }
}

}  // namespace orrery::bench
