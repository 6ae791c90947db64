#pragma once

// A private session bus and the fake notification service on it, for tests of desktop
// notifications. Header-only so that any test program can use it.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_support.hpp"

namespace orrery::test {

// A dbus-daemon of its own, with no services to start on demand, so that only the services a
// test runs exist on it. `address()` is its DBUS_SESSION_BUS_ADDRESS.
class PrivateSessionBus {
 public:
  PrivateSessionBus() : m_config(write_config(m_dir)), m_daemon(start(m_config)) {
    wait_until([this] { return m_daemon->stdout_text().find('\n') != std::string::npos; },
               std::chrono::seconds(10));
    const auto out = m_daemon->stdout_text();
    m_address = out.substr(0, out.find('\n'));
  }
  const std::string& address() const { return m_address; }
  bool ready() const { return !m_address.empty(); }

 private:
  static std::filesystem::path write_config(const TempDir& dir) {
    const auto path = dir.path() / "session.conf";
    write_file(path,
               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
               "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/"
               "busconfig.dtd\">\n<busconfig><type>session</type><listen>unix:dir=" +
                   dir.path().string() +
                   "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                   "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                   "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    return path;
  }
  static std::unique_ptr<Process> start(const std::filesystem::path& config) {
    return std::make_unique<Process>(
        "/usr/bin/dbus-daemon",
        std::vector<std::string>{"--config-file=" + config.string(), "--nofork", "--nopidfile",
                                 "--print-address=1"},
        std::map<std::string, std::string>{});
  }

  TempDir m_dir;
  std::filesystem::path m_config;
  std::unique_ptr<Process> m_daemon;
  std::string m_address;
};

inline std::filesystem::path fake_notifications_program() {
  return binary_dir() / "tests" / "fake_notifications";
}

// The fake service on `bus`: it records Notify calls and emits ActionInvoked on demand.
class FakeNotificationService {
 public:
  explicit FakeNotificationService(const PrivateSessionBus& bus)
      : m_bus(bus.address()),
        m_record(m_dir.path() / "notify.jsonl"),
        m_process(fake_notifications_program(), {m_record.string()},
                  {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}}) {
    wait_until([this] { return m_process.stdout_text().find("READY") != std::string::npos; },
               std::chrono::seconds(10));
  }
  bool ready() { return m_process.stdout_text().find("READY") != std::string::npos; }

  // The Notify calls so far, one JSON object each (id, app_name, summary, body, actions, ...).
  std::vector<nlohmann::json> notify_calls() const {
    std::vector<nlohmann::json> calls;
    if (!std::filesystem::exists(m_record)) {
      return calls;
    }
    const auto text = read_file(m_record);
    std::size_t at = 0;
    while (at < text.size()) {
      const auto end = text.find('\n', at);
      if (end == std::string::npos) {
        break;
      }
      calls.push_back(nlohmann::json::parse(text.substr(at, end - at), nullptr, false));
      at = end + 1;
    }
    return calls;
  }

  // Emits ActionInvoked(id, key) as the desktop does when the user clicks a notification.
  bool invoke_action(std::uint32_t id, const std::string& key = "default") const {
    Process call("/usr/bin/gdbus",
                 {"call", "--session", "--dest", "org.freedesktop.Notifications", "--object-path",
                  "/org/freedesktop/Notifications", "--method",
                  "org.loomtest.FakeNotifications.InvokeAction", std::to_string(id), key},
                 {{"DBUS_SESSION_BUS_ADDRESS", m_bus}});
    return call.wait(std::chrono::seconds(10)) == 0;
  }

 private:
  std::string m_bus;
  TempDir m_dir;
  std::filesystem::path m_record;
  Process m_process;
};

}  // namespace orrery::test
