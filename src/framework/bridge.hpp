#pragma once

// Private to the framework: the IPC bridge between pages and native code.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/invoke.hpp"

class wxWebView;

namespace orrery::framework {

class AppCore;

// The page script holding `invoke_key`; it defines nothing in a document whose origin is not
// `origin`.
std::string bridge_script(std::string_view invoke_key, std::string_view origin);

// What a window's current document listens to; emptied when the window commits another one.
struct PageListeners {
  std::multimap<std::string, std::uint64_t, std::less<>> events;
  // The document that subscribed: events reach only it.
  AskingDocument document;
};

// A message as a page posted it, with what the window showed when it came.
struct PageMessage {
  std::string text;
  std::string page_url;
  std::uint64_t epoch = 0;
};

// Prepares a new web view before its first navigation: message handler, and the bridge script
// for the top-level documents of the origins that hold grants in the window, each origin with
// its own key, minted afresh for every document the window commits.
void attach_bridge(AppCore& core, wxWebView& webview, const std::string& label);

// Gives the window's next document the keys of the origins that hold grants in it now; after the
// runtime's port moved. The document shown keeps the keys it holds until it goes when
// `keep_shown`, and loses those of origins that hold no grant now otherwise.
void rebind_bridge(AppCore& core, wxWebView& webview, const std::string& label, bool keep_shown);

// Handles one message a page posted; main thread, outside the web engine's callback. A message
// from a document the window has since replaced is dropped, and one whose key was minted for
// another origin than the page's, or for an origin that holds no grant now, is refused.
void handle_page_message(AppCore& core, const std::string& label, const PageMessage& message);

// Hands a request that passed the grant check to the framework's commands, the plugins' and then
// the application's handler; replies "Command {} not found" when none serves it.
void route_permitted_request(AppCore& core, InvokeRequest& request);

// Delivers an event to the listening pages of `label` (empty: every window); main thread.
void deliver_page_event(AppCore& core, std::string_view label, std::string_view event,
                        const nlohmann::ordered_json& payload);

// The JavaScript text of a JSON value, safe to embed in a script.
std::string js_literal(const nlohmann::ordered_json& value);

}  // namespace orrery::framework
