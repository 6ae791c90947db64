/*
 * Serves the main page's own endpoints for tests, steered by environment variables that
 * read_page_api_knobs reads only when ORRERY_STANDIN_FAULTS is defined; otherwise every knob keeps
 * its default. install_page_api registers an optional "/" redirect, a server-sent-events stream
 * that replays the configured submission changes, the active-project endpoint and three telemetry
 * endpoints. Each stream connection keeps its own position in a shared_ptr, so every connection
 * replays the list from its first change. All three telemetry endpoints share one TelemetryLog,
 * whose mutex serialises appends from the server's worker threads.
 */
#include "page_api.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

namespace standin {
namespace {

#ifdef ORRERY_STANDIN_FAULTS
// Unset and empty variables both read as absent, so setting a knob to "" keeps its default.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    return std::nullopt;
  }
  return std::string(value);
}
#endif

// Strips spaces, tabs, CR and LF from both ends; an empty or all-blank text gives an empty string,
// which the caller then skips.
std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// One SSE event named "submission" whose data line is compact JSON, ended by the blank line that
// closes an event.
std::string sse_frame(const SubmissionChange& change) {
  const nlohmann::json data{{"id", change.id}, {"state", change.state}, {"skillName", change.id}};
  return "event: submission\ndata: " + data.dump() + "\n\n";
}

// The telemetry record is written by several server threads.
class TelemetryLog {
 public:
  // Without a path every append returns at once, so telemetry is answered but not written.
  explicit TelemetryLog(std::optional<std::string> path) : m_path(std::move(path)) {}

  void append(const std::string& kind, const std::string& body) {
    if (!m_path) {
      return;
    }
    // Parsed without exceptions: a body that is not JSON is written as a JSON string instead, so
    // each record stays on one line, e.g. the body oops gives the line sse "oops".
    auto parsed = nlohmann::json::parse(body, nullptr, false);
    const std::string line =
        kind + ' ' + (parsed.is_discarded() ? nlohmann::json(body).dump() : parsed.dump());
    // Only the file append is locked, since parsing happens before it; the file is reopened for
    // each line.
    const std::lock_guard lock(m_mutex);
    std::ofstream(*m_path, std::ios::app) << line << '\n';
  }

 private:
  std::optional<std::string> m_path;
  std::mutex m_mutex;
};

}  // namespace

std::vector<SubmissionChange> parse_submission_changes(const std::string& text) {
  std::vector<SubmissionChange> out;
  std::size_t at = 0;
  // `<=` lets the text after the last comma, or an empty text, be read as a final item, and each
  // pass steps past one comma; "a=1, b = 2,,c" yields a=1 and b=2, skipping the empty item and the
  // one without "=".
  while (at <= text.size()) {
    const auto end = std::min(text.find(',', at), text.size());
    const auto item = text.substr(at, end - at);
    const auto eq = item.find('=');
    if (eq != std::string::npos) {
      SubmissionChange change{trimmed(item.substr(0, eq)), trimmed(item.substr(eq + 1))};
      if (!change.id.empty() && !change.state.empty()) {
        out.push_back(std::move(change));
      }
    }
    at = end + 1;
  }
  return out;
}

PageApiKnobs read_page_api_knobs() {
  PageApiKnobs knobs;
#ifdef ORRERY_STANDIN_FAULTS
  if (const auto changes = env_text("ORRERY_STANDIN_SUBMISSIONS")) {
    knobs.submissions = parse_submission_changes(*changes);
  }
  if (const auto gap = env_text("ORRERY_STANDIN_SUBMISSIONS_GAP_MS")) {
    char* end = nullptr;
    const long value = std::strtol(gap->c_str(), &end, 10);
    // Accepted only when the whole text is a base-10 number from 0 to 60000; "250ms", "-5" or
    // "70000" keep the 200 ms default.
    if (end != nullptr && *end == '\0' && value >= 0 && value <= 60'000) {
      knobs.submissions_gap_ms = static_cast<int>(value);
    }
  }
  knobs.telemetry_file = env_text("ORRERY_STANDIN_TELEMETRY");
  knobs.page_query = env_text("ORRERY_STANDIN_PAGE_QUERY");
#endif
  return knobs;
}

void install_page_api(httplib::Server& server, const PageApiKnobs& knobs,
                      std::function<void(const std::string&)> record) {
  if (knobs.page_query) {
    // Registered before the page's own route, so it answers "/" first.
    server.Get("/", [query = *knobs.page_query](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/index.html?" + query);
    });
  }
  server.Get("/api/v1/submissions/stream",
             [knobs, record](const httplib::Request&, httplib::Response& res) {
               record("submissions stream");
               res.set_header("Cache-Control", "no-cache");
               // Per-connection index into knobs.submissions: 0 before the first call, then one
               // more per frame.
               auto next = std::make_shared<std::size_t>(0);
               res.set_chunked_content_provider(
                   "text/event-stream", [knobs, next](std::size_t, httplib::DataSink& sink) {
                     if (*next == 0) {
                       // Sent at once so the page sees the stream open before the first change.
                       const std::string hello = ": connected\n\n";
                       if (!sink.write(hello.data(), hello.size())) {
                         return false;
                       }
                     }
                     // Each configured change waits the gap before it is sent; once all are sent,
                     // the stream sends an ": idle" comment every second until the connection
                     // closes.
                     std::this_thread::sleep_for(std::chrono::milliseconds(
                         *next < knobs.submissions.size() ? knobs.submissions_gap_ms : 1000));
                     const std::string frame = *next < knobs.submissions.size()
                                                   ? sse_frame(knobs.submissions[*next])
                                                   : std::string(": idle\n\n");
                     ++*next;
                     // A closed connection ends the provider and frees the server's worker.
                     return sink.is_writable() && sink.write(frame.data(), frame.size());
                   });
             });
  // The page's "Open project folder" makes a folder the active project.
  server.Post("/api/workspace/active", [](const httplib::Request& req, httplib::Response& res) {
    const auto body = nlohmann::json::parse(req.body, nullptr, false);
    // find is used only on an object; any other body compares end() with end() and is refused
    // below.
    const auto path = body.is_object() ? body.find("path") : body.end();
    if (body.is_discarded() || !body.is_object() || path == body.end() || !path->is_string() ||
        path->get<std::string>().empty()) {
      res.status = 400;
      res.set_content(R"({"error":"a project path is required"})", "application/json");
      return;
    }
    res.set_content(nlohmann::json{{"path", *path}}.dump(), "application/json");
  });
  // Always answered, as the runtime does; recorded only when a test asks.
  auto log = std::make_shared<TelemetryLog>(knobs.telemetry_file);
  // `kind` points at a string literal, so the captured pointer stays valid for the server's life;
  // each endpoint answers 204 with no body.
  for (const char* kind : {"sse", "install-copy", "search-select"}) {
    server.Post(std::string("/api/v1/loom/telemetry/") + kind,
                [log, kind](const httplib::Request& req, httplib::Response& res) {
                  log->append(kind, req.body);
                  res.status = 204;
                });
  }
}

}  // namespace standin
