/*
 * Builds what the first boot at start-up leaves in the main window. On success that is the
 * runtime's page, and after a deferred boot or one the exit cut short it is nothing. On failure it
 * is a self-contained data URL page with the error, the last lines of the child's error output and
 * the log file's path. escape_html makes text fit the page's markup, and percent_encode then makes
 * the whole page fit the URL, in that order.
 */
#include "sidecar/boot_task.hpp"

#include <fmt/core.h>

#include "logging.hpp"
#include "sidecar/boot.hpp"

namespace orrery::sidecar {
namespace {

constexpr auto target = logging::target::root;

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that itself contains `from`, as
  // "&amp;" contains "&", is never rescanned and cannot loop.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Bytes from 128 up fail both tests and are therefore always encoded.
bool keeps_byte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
    return true;
  }
  // Not "#": in the page's address it would begin a fragment and cut the page off there.
  return std::string_view("&,-./:;=?_~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string escape_html(std::string_view text) {
  std::string out(text);
  // Ampersands go first: done later, they would turn the "&" of entities already written, such as
  // "&lt;", into "&amp;lt;".
  replace_all(out, "&", "&amp;");
  replace_all(out, "<", "&lt;");
  replace_all(out, ">", "&gt;");
  replace_all(out, "\"", "&quot;");
  return out;
}

std::string percent_encode(std::string_view text) {
  std::string out;
  // Each byte becomes at most three characters, as '<' becomes "%3C".
  out.reserve(text.size() * 3);
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (keeps_byte(byte)) {
      out.push_back(c);
    } else {
      out += fmt::format("%{:02X}", byte);
    }
  }
  return out;
}

std::string failure_page_url(std::string_view error, const std::deque<std::string>& stderr_lines,
                             const std::filesystem::path& log_path) {
  std::string output_block;
  // With no captured error output the page leaves this block out entirely.
  if (!stderr_lines.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < stderr_lines.size(); ++i) {
      if (i > 0) {
        joined += '\n';
      }
      joined += stderr_lines[i];
    }
    output_block =
        "<p>Last output from the server process:</p><pre "
        "style=\"white-space:pre-wrap;background:#f4f4f4;padding:12px;border-radius:6px\">" +
        escape_html(joined) + "</pre>";
  }
  const std::string page =
      "<html><body style=\"font:14px "
      "-apple-system,system-ui,sans-serif;padding:32px;max-width:720px\"><h2>Zezud Loom failed "
      "to start</h2><p>" +
      escape_html(error) + "</p>" + output_block + "<p>Log file: <code>" +
      escape_html(log_path.string()) + "</code></p></body></html>";
  return "data:text/html;charset=utf-8," + percent_encode(page);
}

framework::Task<void> sidecar_boot_task(framework::AppHandle app, SharedSidecarState state) {
  auto boot = boot_sidecar(app, state);
  const auto outcome = co_await std::move(boot);
  if (outcome) {
    auto navigate = navigate_main_to_port(app, *outcome);
    if (const auto navigated = co_await std::move(navigate); !navigated) {
      logging::error(target, "could not load loom URL: {}", navigated.error());
    }
    co_return;
  }
  if (outcome.error() == lifecycle_modal_pending) {
    logging::info(target, "sidecar boot deferred — lifecycle modal is up");
    co_return;
  }
  // A boot the exit cut short is no failure: the window it would report to is going.
  if (state->with([](SidecarState& s) { return s.exiting; })) {
    logging::info(target, "sidecar boot ended by the exit: {}", outcome.error());
    co_return;
  }
  logging::error(target, "sidecar boot failed: {}", outcome.error());
  const auto log_path = logging::log_dir() / "orrery.log";
  // The lambda returns the tail by value, so the page is built from a copy taken under the guard
  // and later lines cannot change it.
  const auto lines = state->with([](SidecarState& s) { return s.stderr_tail; });
  const auto url = failure_page_url(outcome.error(), lines, log_path);
  // Capturing by reference holds because the task awaits this call before `url` goes out of scope;
  // without a main window nothing is shown.
  auto on_main = app.run_on_main([&] {
    if (const auto main = app.get_window("main")) {
      (void)main->navigate(url);
      (void)main->show();
    }
  });
  co_await std::move(on_main);
}

}  // namespace orrery::sidecar
