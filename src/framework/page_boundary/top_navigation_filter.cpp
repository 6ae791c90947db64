#include "framework/page_boundary/top_navigation_filter.hpp"

#include <atomic>
#include <optional>
#include <vector>

#include <fmt/core.h>
#include <webkit2/webkit2.h>

#include "framework/page_boundary/top_navigation_rules.hpp"
#include "logging.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "platform/run_folder.hpp"

namespace orrery::framework {
namespace {

// The engine compiles rules into files. They belong to this run only: a folder it makes for
// itself, for this user alone. The runtime folder first (emptied at log-out anyway; after su it
// is often another user's), then the cache folder, then the shared temporary folder under a name
// with the user's id. Nothing is created on the way to them.
std::vector<platform::RunFolderPlace> rules_folder_places() {
  const auto pid = std::to_string(platform::current_process_id());
  const auto name = "orrery-page-rules-" + pid;
  std::vector<platform::RunFolderPlace> places;
  if (const auto runtime = platform::get_env("XDG_RUNTIME_DIR");
      runtime && runtime->starts_with('/')) {
    places.push_back({*runtime, name, false});
  }
  places.push_back({g_get_user_cache_dir(), name, false});
  places.push_back({platform::temp_dir(),
                    fmt::format("orrery-page-rules-{}-{}", platform::user_id(), pid), true});
  return places;
}

std::optional<platform::RunFolder> choose_rules_folder() {
  auto chosen = platform::choose_run_folder(rules_folder_places());
  if (!chosen.folder) {
    std::string reasons;
    for (const auto& reason : chosen.passed_over) {
      reasons += (reasons.empty() ? "" : "; ") + reason;
    }
    logging::warn(logging::target::root,
                  "no folder of this run's own for the page navigation rules, so the web engine "
                  "keeps none and each top-level response is judged instead: {}",
                  reasons);
  }
  return chosen.folder;
}

std::atomic<bool> rules_folder_chosen{false};

// Chosen once, at the first view: the reasons are logged once, and every view shares the folder.
const std::optional<platform::RunFolder>& rules_folder() {
  static const std::optional<platform::RunFolder> folder = choose_rules_folder();
  rules_folder_chosen.store(true);
  return folder;
}

// Names are never reused within a run, so no view's rules file is rewritten under it.
std::string next_rules_name() {
  static std::atomic<unsigned> next{0};
  return "top-" + std::to_string(next++);
}

}  // namespace

struct TopNavigationFilter::State {
  WebKitWebView* view = nullptr;
  WebKitUserContentFilterStore* store = nullptr;
  GCancellable* cancel = nullptr;
  WebKitUserContentFilter* installed = nullptr;
  std::string installed_rules;
  // The rules being made, the latest asked for; empty when none are.
  std::string pending_rules;
  // Rules the engine refused; asking for them again changes nothing.
  std::string failed_rules;
  std::vector<std::function<void()>> waiting;

  ~State() {
    g_cancellable_cancel(cancel);
    g_object_unref(cancel);
    if (installed != nullptr) {
      webkit_user_content_filter_unref(installed);
    }
    if (store != nullptr) {
      g_object_unref(store);
    }
  }

  void release_waiting() {
    for (auto& ready : std::exchange(waiting, {})) {
      ready();
    }
  }
};

namespace {

struct Saving {
  std::weak_ptr<TopNavigationFilter::State> state;
  std::string rules;
};

void rules_saved(GObject* source, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<Saving> saving(static_cast<Saving*>(data));
  GError* error = nullptr;
  WebKitUserContentFilter* filter = webkit_user_content_filter_store_save_finish(
      WEBKIT_USER_CONTENT_FILTER_STORE(source), result, &error);
  const auto state = saving->state.lock();
  // Rules overtaken by newer ones, or a view that is gone, change nothing.
  if (!state || saving->rules != state->pending_rules) {
    if (filter != nullptr) {
      webkit_user_content_filter_unref(filter);
    }
    if (error != nullptr) {
      g_error_free(error);
    }
    return;
  }
  state->pending_rules.clear();
  if (filter == nullptr) {
    logging::error(logging::target::root, "could not put the page navigation rules in place: {}",
                   error != nullptr ? error->message : "unknown error");
    if (error != nullptr) {
      g_error_free(error);
    }
    state->failed_rules = saving->rules;
    state->release_waiting();
    return;
  }
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(state->view);
  if (state->installed != nullptr) {
    webkit_user_content_manager_remove_filter(content, state->installed);
    webkit_user_content_filter_unref(state->installed);
  }
  webkit_user_content_manager_add_filter(content, filter);
  state->installed = filter;
  state->installed_rules = saving->rules;
  state->release_waiting();
}

}  // namespace

TopNavigationFilter::TopNavigationFilter(WebKitWebView* view) : m_state(std::make_shared<State>()) {
  m_state->view = view;
  if (const auto& folder = rules_folder()) {
    m_state->store = webkit_user_content_filter_store_new(folder->path.c_str());
  }
  m_state->cancel = g_cancellable_new();
}

TopNavigationFilter::~TopNavigationFilter() = default;

bool TopNavigationFilter::require(const std::vector<std::string>& allowed,
                                  std::function<void()> ready) {
  auto& state = *m_state;
  const auto rules = top_navigation_rules(allowed);
  if (state.store == nullptr) {
    // No folder for the engine's rules (logged when chosen): the responses are judged alone.
    state.failed_rules = rules;
    return true;
  }
  if (state.pending_rules.empty() &&
      (rules == state.installed_rules || rules == state.failed_rules)) {
    return true;
  }
  if (ready) {
    state.waiting.push_back(std::move(ready));
  }
  if (rules == state.pending_rules) {
    return false;
  }
  state.pending_rules = rules;
  const auto id = next_rules_name();
  GBytes* bytes = g_bytes_new(rules.data(), rules.size());
  webkit_user_content_filter_store_save(state.store, id.c_str(), bytes, state.cancel, rules_saved,
                                        new Saving{m_state, rules});
  g_bytes_unref(bytes);
  return false;
}

void remove_page_rules() {
  if (!rules_folder_chosen.load()) {
    return;
  }
  if (const auto& folder = rules_folder()) {
    platform::remove_run_folder(*folder);
  }
}

}  // namespace orrery::framework
