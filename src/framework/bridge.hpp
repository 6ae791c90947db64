#pragma once

// Private to the framework: the IPC bridge between pages and native code.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

class wxWebView;

namespace orrery::framework {

class AppCore;
struct InvokeRequest;

std::string bridge_script(std::string_view invoke_key);

// What a window's current document listens to; emptied when the window commits another one.
struct PageListeners {
  std::multimap<std::string, std::uint64_t, std::less<>> events;
};

// Prepares a new web view before its first navigation: message handler, and the bridge script
// for the top-level documents of the origins that hold grants in the window, each origin with
// its own key, minted afresh for every document the window commits.
void attach_bridge(AppCore& core, wxWebView& webview, const std::string& label);

// Handles one message a page posted while the window showed its `epoch`th document; main thread,
// outside the web engine's callback. A message from a document the window has since replaced is
// dropped.
void handle_page_message(AppCore& core, const std::string& label, const std::string& text,
                         std::uint64_t epoch);

// Hands a request that passed the grant check to the framework's commands, the plugins' and then
// the application's handler; replies "Command {} not found" when none serves it.
void route_permitted_request(AppCore& core, InvokeRequest& request);

// Delivers an event to the listening pages of `label` (empty: every window); main thread.
void deliver_page_event(AppCore& core, std::string_view label, std::string_view event,
                        const nlohmann::ordered_json& payload);

// The JavaScript text of a JSON value, safe to embed in a script.
std::string js_literal(const nlohmann::ordered_json& value);

}  // namespace orrery::framework
