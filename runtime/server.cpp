/*
 * Registers the runtime's HTTP routes, with test behaviour steered by Knobs: a health check that
 * can be made to fail, a token-checked shutdown that can hang, refuse or be ignored, the page API,
 * optional test-page helpers and the main page. The handlers capture knobs by reference, so the
 * Knobs object must outlive the server. record appends each observed event to the record file for
 * tests to read.
 */
#include "server.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "page_api.hpp"
#include "pages.hpp"

namespace standin {

// Opens the file for each line, appending; with record_times the line is prefixed by milliseconds
// since the epoch and a blank.
void record(const Knobs& knobs, const std::string& line) {
  if (knobs.record_file) {
    std::ofstream out(*knobs.record_file, std::ios::app);
    if (knobs.record_times) {
      const auto now = std::chrono::system_clock::now().time_since_epoch();
      out << std::chrono::duration_cast<std::chrono::milliseconds>(now).count() << ' ';
    }
    out << line << '\n';
  }
}

void install_routes(httplib::Server& server, const Knobs& knobs, const std::string& token,
                    const std::optional<std::filesystem::path>& dist,
                    std::function<void()> request_stop) {
  server.Get("/api/health", [&knobs](const httplib::Request&, httplib::Response& res) {
    if (knobs.fail_health) {
      res.status = 503;
      res.set_content(R"({"ok":false})", "application/json");
      return;
    }
    res.set_content(R"({"ok":true})", "application/json");
  });
  server.Post("/api/shutdown",
              [&knobs, token, request_stop](const httplib::Request& req, httplib::Response& res) {
                const auto given = req.get_header_value("X-Loom-Token");
                // Recorded before the delay and the token check, so a refused or hanging call
                // still leaves a line.
                record(knobs, "shutdown token=" + given);
                // The pause comes before the token check, so a wrong token is answered late too.
                if (knobs.hang_shutdown_ms) {
                  std::this_thread::sleep_for(std::chrono::milliseconds(*knobs.hang_shutdown_ms));
                }
                if (given != token) {
                  res.status = 401;
                  res.set_content(R"({"error":"bad token"})", "application/json");
                  return;
                }
                if (knobs.shutdown_status) {
                  res.status = *knobs.shutdown_status;
                  res.set_content(R"({"error":"refused"})", "application/json");
                  return;
                }
                // The reply is set before request_stop is called; with ignore_shutdown the call
                // still answers ok but nothing stops.
                res.set_content(R"({"ok":true})", "application/json");
                if (!knobs.ignore_shutdown) {
                  request_stop();
                }
              });
  install_page_api(server, read_page_api_knobs(),
                   [&knobs](const std::string& line) { record(knobs, line); });
  // Built once at install, so the index.html read here is what every later load gets unless
  // test_page is set.
  const std::string page = main_page(dist, token);
  if (knobs.test_page) {
    server.Post("/api/test-report", [&knobs](const httplib::Request& req, httplib::Response& res) {
      record(knobs, "report " + req.body);
      res.set_content("{}", "application/json");
    });
    // A redirect to the address in "to", as a sign-in start sends the page to the provider.
    server.Get("/test-redirect", [&knobs](const httplib::Request& req, httplib::Response& res) {
      record(knobs, "redirect " + req.get_param_value("to"));
      res.set_redirect(req.get_param_value("to"));
    });
    // A test page's service worker: "worker.js" beside the page, for the whole origin.
    server.Get("/test-worker.js", [&knobs](const httplib::Request&, httplib::Response& res) {
      // worker.js is read at each request; a missing file gives an empty script.
      std::ifstream in(std::filesystem::path(*knobs.test_page).parent_path() / "worker.js",
                       std::ios::binary);
      res.set_header("Service-Worker-Allowed", "/");
      res.set_content(std::string(std::istreambuf_iterator<char>(in), {}), "text/javascript");
    });
  }
  const auto serve_page = [page, &knobs](const httplib::Request& req, httplib::Response& res) {
    record(knobs, "page " + req.path);
    if (knobs.test_page) {
      // Read at each request, so a test can change what the next load runs.
      std::ifstream in(*knobs.test_page, std::ios::binary);
      res.set_content(std::string(std::istreambuf_iterator<char>(in), {}),
                      "text/html; charset=utf-8");
      return;
    }
    res.set_content(page, "text/html; charset=utf-8");
  };
  server.Get("/", serve_page);
  server.Get("/index.html", serve_page);
  // Only the built assets are served as files: a mount at "/" would answer "/" itself from the
  // file, without the token element.
  if (dist) {
    server.set_mount_point("/assets", (*dist / "assets").string());
  }
}

}  // namespace standin
