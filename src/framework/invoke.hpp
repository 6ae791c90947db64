#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "framework/app.hpp"

namespace orrery::framework {

class AppCore;

// The document a request came from: the window's `epoch`th, of `origin`. A reply reaches only
// that document; without an origin it reaches none.
struct AskingDocument {
  std::uint64_t epoch = 0;
  std::string origin;
};

// Sends the one reply of an IPC request back to the page that made it. Any thread may reply;
// a responder dropped without replying rejects the call, so a page never waits forever.
class Responder {
 public:
  Responder(std::weak_ptr<AppCore> core, std::string label, std::string page, std::uint64_t id,
            AskingDocument asking = {});
  Responder(Responder&& other) noexcept;
  Responder& operator=(Responder&&) = delete;
  Responder(const Responder&) = delete;
  ~Responder();

  void resolve(const nlohmann::ordered_json& value);
  void reject(const nlohmann::ordered_json& error);
  bool replied() const { return m_replied; }
  const AskingDocument& asking() const { return m_asking; }

 private:
  void send(bool ok, const nlohmann::ordered_json& payload);

  std::weak_ptr<AppCore> m_core;
  std::string m_label;
  std::string m_page;
  std::uint64_t m_id = 0;
  AskingDocument m_asking;
  bool m_replied = false;
};

// A permitted call of a command that the framework does not serve itself.
struct InvokeRequest {
  std::string command;
  nlohmann::json args;
  std::string window_label;
  AppHandle app;
  Responder responder;
};

// InvokeHandler (app.hpp): the application's command handler returns false when it does not
// know the command (the framework then replies "Command {} not found"); when true, it replies
// through the responder. PermissionCheck: whether a page in a window, at an address, may call a
// command key.

}  // namespace orrery::framework
