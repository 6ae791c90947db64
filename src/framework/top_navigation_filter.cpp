#include "framework/top_navigation_filter.hpp"

#include <atomic>
#include <filesystem>
#include <optional>

#include <fmt/core.h>
#include <webkit2/webkit2.h>

#include "framework/top_navigation_rules.hpp"
#include "logging.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace orrery::framework {
namespace {

// The engine compiles rules into files. They belong to this run only: a folder of its own, made
// for this user alone, in the first folder of the user's that no one else may write into.
std::optional<std::filesystem::path> own_folder_in(const std::filesystem::path& parent,
                                                   const std::string& name) {
  if (!platform::owned_closed_dir(parent) || !platform::ensure_private_dir(parent / name)) {
    return std::nullopt;
  }
  return parent / name;
}

// The runtime folder first (emptied at log-out anyway); after su it is often another user's. Then
// the cache folder, then the shared temporary folder under a name with the user's id.
std::filesystem::path choose_rules_folder() {
  const auto pid = std::to_string(platform::current_process_id());
  const auto name = "orrery-page-rules-" + pid;
  if (const auto runtime = platform::get_env("XDG_RUNTIME_DIR");
      runtime && runtime->starts_with('/')) {
    if (auto folder = own_folder_in(*runtime, name)) {
      return *folder;
    }
  }
  const std::filesystem::path cache(g_get_user_cache_dir());
  std::error_code ignored;
  std::filesystem::create_directories(cache, ignored);
  if (auto folder = own_folder_in(cache, name)) {
    return *folder;
  }
  const auto shared =
      platform::temp_dir() / fmt::format("orrery-page-rules-{}-{}", platform::user_id(), pid);
  if (platform::ensure_private_dir(shared)) {
    return shared;
  }
  // Nowhere of our own: the engine's store fails there, and each response is still judged.
  return cache / name;
}

std::atomic<bool> rules_folder_chosen{false};

std::filesystem::path rules_folder() {
  static const std::filesystem::path folder = choose_rules_folder();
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
    g_object_unref(store);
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
  m_state->store = webkit_user_content_filter_store_new(rules_folder().string().c_str());
  m_state->cancel = g_cancellable_new();
}

TopNavigationFilter::~TopNavigationFilter() = default;

bool TopNavigationFilter::require(const std::vector<std::string>& allowed,
                                  std::function<void()> ready) {
  auto& state = *m_state;
  const auto rules = top_navigation_rules(allowed);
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
  std::error_code ignored;
  std::filesystem::remove_all(rules_folder(), ignored);
}

}  // namespace orrery::framework
