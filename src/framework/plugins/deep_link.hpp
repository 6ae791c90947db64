#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/app.hpp"

namespace orrery::framework::plugins {

// The deep links of the configured schemes: the current one and the native listeners.
class DeepLinks {
 public:
  explicit DeepLinks(std::vector<std::string> schemes) : m_schemes(std::move(schemes)) {}

  // Takes a command line (program path first). Exactly one argument that is a URL of a
  // configured scheme becomes the current link; anything else is ignored. True when taken.
  bool handle_args(const std::vector<std::string>& args);

  std::optional<std::string> current() const;
  void on_open_url(std::function<void(const std::string&)> listener);

 private:
  std::vector<std::string> m_schemes;
  mutable std::mutex m_mutex;
  std::optional<std::string> m_current;
  std::vector<std::function<void(const std::string&)>> m_listeners;
};

// The scheme of `text` when it is an absolute URL ("scheme:rest"), lower-cased.
std::optional<std::string> url_scheme(std::string_view text);

// A link as the log shows it: the query and fragment, which may carry codes or tokens, are left
// out ("orrery://open?…").
std::string link_for_log(std::string_view link);

Plugin deep_link();

}  // namespace orrery::framework::plugins
