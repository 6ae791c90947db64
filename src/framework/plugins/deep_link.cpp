/*
 * Holds the deep links of the configured schemes, taken from a command line, and hands each one to
 * the native listeners. handle_args checks that the single argument has a configured scheme. Under
 * the mutex it stores that argument as the current link and copies the listeners. It then logs the
 * link with its query and fragment cut off and calls the copied listeners outside the lock. The
 * plugin feeds it the launch command line at init, before the record is managed.
 */
#include "framework/plugins/deep_link.hpp"

#include <algorithm>
#include <cctype>

#include "common/utf8.hpp"
#include "logging.hpp"

namespace orrery::framework::plugins {

std::optional<std::string> url_scheme(std::string_view text) {
  const auto colon = text.find(':');
  // No colon, an empty scheme or nothing after the colon is not a URL: both "x:" and ":y" give
  // none.
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) {
    return std::nullopt;
  }
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The first character must be a letter; digits, '+', '-' and '.' are allowed only after it.
    const bool allowed =
        std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!allowed) {
      return std::nullopt;
    }
    scheme.push_back(static_cast<char>(std::tolower(c)));
  }
  for (const char c : text.substr(colon + 1)) {
    // A space or control character anywhere after the colon rejects the whole text.
    if (std::iscntrl(static_cast<unsigned char>(c)) || c == ' ') {
      return std::nullopt;
    }
  }
  return scheme;
}

std::string link_for_log(std::string_view link) {
  // A link comes from anyone who can get the user to click it: its bytes never go raw into the
  // log.
  const auto cut = link.find_first_of("?#");
  if (cut == std::string_view::npos) {
    return escape_for_log(link);
  }
  return escape_for_log(link.substr(0, cut)) + "?…";
}

bool DeepLinks::handle_args(const std::vector<std::string>& args) {
  // Exactly the program path plus one argument; a link given alongside other arguments is ignored.
  if (args.size() != 2) {
    return false;
  }
  const auto scheme = url_scheme(args[1]);
  // The scheme is lower-cased before this exact comparison, so a configured scheme matches only
  // when written in lower case.
  if (!scheme || std::find(m_schemes.begin(), m_schemes.end(), *scheme) == m_schemes.end()) {
    return false;
  }
  std::vector<std::function<void(const std::string&)>> listeners;
  {
    const std::lock_guard lock(m_mutex);
    m_current = args[1];
    // The listeners are called after the lock is released, so a listener may call current or
    // on_open_url without blocking on the mutex.
    listeners = m_listeners;
  }
  logging::info(logging::target::root, "deep link received: {}", link_for_log(args[1]));
  for (const auto& listener : listeners) {
    listener(args[1]);
  }
  return true;
}

std::optional<std::string> DeepLinks::current() const {
  const std::lock_guard lock(m_mutex);
  return m_current;
}

void DeepLinks::on_open_url(std::function<void(const std::string&)> listener) {
  const std::lock_guard lock(m_mutex);
  m_listeners.push_back(std::move(listener));
}

Plugin deep_link() {
  return Plugin{
      .name = "deep-link",
      .init = [](const AppHandle& app) -> Result<void> {
        auto links = std::make_shared<DeepLinks>(app.config().deep_link_schemes);
        // A cold start by a link carries it on the command line.
        links->handle_args(app.args());
        app.manage(std::move(links));
        return {};
      },
      .on_exit = {},
      .commands = {},
  };
}

}  // namespace orrery::framework::plugins
