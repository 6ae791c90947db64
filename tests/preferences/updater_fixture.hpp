#pragma once

// Keys of the real minisign tool and a fake update server for updater tests.

#include <httplib.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/minisign_cli.hpp"
#include "support/release_stand_in.hpp"

namespace orrery::test {

// The first bytes of this test program: the header of a program for this machine.
inline const std::string& program_header() {
  static const std::string header = [] {
    std::string bytes(64, '\0');
    std::ifstream("/proc/self/exe", std::ios::binary).read(bytes.data(), 64);
    return bytes;
  }();
  return header;
}

// The label the release procedure signs a package with, and what its program says it is.
inline std::string release_label(const std::string& version) {
  return "orrery-desktop " + version;
}

// A package the updater installs as `version`: a program that says it is that version, then
// `body`, which it never reads.
inline std::string program_package(std::string_view body, const std::string& version = "1.0.69") {
  return tiny_program(release_label(version) + "\n") + std::string(body);
}

inline std::string manifest_text(const std::string& version, const std::string& url,
                                 const std::string& signature_file,
                                 const char* notes = "Faster start") {
  nlohmann::json manifest = {
      {"version", version},
      {"pub_date", "2026-12-01T00:00:00Z"},
      {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", to_base64(signature_file)}}}}}};
  if (notes != nullptr) {
    manifest["notes"] = notes;
  }
  return manifest.dump();
}

// Serves "/desktop/latest.json" and "/pkg", and "/download", which redirects to the package the
// way release hosts send clients on to their storage; every answer can be changed while it runs.
class UpdateServer {
 public:
  UpdateServer() {
    m_server.Get("/download", [this](const httplib::Request&, httplib::Response& res) {
      ++m_redirect_hits;
      res.set_redirect(url("/pkg?token=signed"), 302);
    });
    m_server.Get("/desktop/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      ++m_manifest_hits;
      std::chrono::milliseconds delay{};
      {
        const std::lock_guard lock(m_mutex);
        res.status = m_manifest_status;
        res.set_content(m_manifest, "application/json");
        delay = m_manifest_delay;
      }
      std::this_thread::sleep_for(delay);
    });
    m_server.Get("/pkg", [this](const httplib::Request&, httplib::Response& res) {
      ++m_package_hits;
      const std::lock_guard lock(m_mutex);
      if (m_package_status != 200) {
        res.status = m_package_status;
        res.set_content("gone", "text/plain");
        return;
      }
      auto provider = [this, data = m_package](std::size_t offset, std::size_t,
                                               httplib::DataSink& sink) {
        return provide(*data, offset, sink);
      };
      if (m_package->empty()) {
        // A provider of no bytes is never asked, and the answer would never end.
        res.set_content(std::string(), "application/octet-stream");
        return;
      }
      if (m_chunked) {
        res.set_chunked_content_provider(
            "application/octet-stream",
            [this, data = m_package](std::size_t offset, httplib::DataSink& sink) {
              if (offset >= data->size()) {
                sink.done();
                return true;
              }
              return provide(*data, offset, sink);
            });
      } else {
        res.set_content_provider(m_package->size(), "application/octet-stream", provider);
      }
    });
    m_port = m_server.bind_to_any_port("127.0.0.1");
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
  }
  ~UpdateServer() {
    open_gate();
    m_server.stop();
    m_thread.join();
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
  }
  void set_manifest(std::string body, int status = 200,
                    std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    const std::lock_guard lock(m_mutex);
    m_manifest = std::move(body);
    m_manifest_status = status;
    m_manifest_delay = delay;
  }
  // The package goes out in pieces of `chunk` bytes, a short pause between them.
  void set_package(std::string data, bool chunked = false, std::size_t chunk = 1000,
                   int status = 200) {
    const std::lock_guard lock(m_mutex);
    // Shared, not copied: packages may be whole executables.
    m_package = std::make_shared<const std::string>(std::move(data));
    m_chunked = chunked;
    m_chunk = chunk;
    m_package_status = status;
  }
  // After the first piece the transfer stalls until the gate opens.
  void close_gate() { m_gate_closed = true; }
  void open_gate() {
    {
      const std::lock_guard lock(m_gate_mutex);
      m_gate_closed = false;
    }
    m_gate.notify_all();
  }
  int manifest_hits() const { return m_manifest_hits.load(); }
  int redirect_hits() const { return m_redirect_hits.load(); }
  int package_hits() const { return m_package_hits.load(); }

 private:
  bool provide(const std::string& data, std::size_t offset, httplib::DataSink& sink) {
    if (offset > 0) {
      std::unique_lock lock(m_gate_mutex);
      m_gate.wait_for(lock, std::chrono::seconds(10), [this] { return !m_gate_closed.load(); });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::size_t length = std::min(m_chunk, data.size() - offset);
    return sink.write(data.data() + offset, length);
  }

  httplib::Server m_server;
  std::mutex m_mutex;
  std::string m_manifest = "{}";
  int m_manifest_status = 200;
  std::chrono::milliseconds m_manifest_delay{0};
  std::shared_ptr<const std::string> m_package = std::make_shared<const std::string>();
  bool m_chunked = false;
  std::size_t m_chunk = 1000;
  int m_package_status = 200;
  std::atomic<int> m_manifest_hits{0};
  std::atomic<int> m_redirect_hits{0};
  std::atomic<int> m_package_hits{0};
  std::atomic<bool> m_gate_closed{false};
  std::mutex m_gate_mutex;
  std::condition_variable m_gate;
  int m_port = 0;
  std::thread m_thread;
};

}  // namespace orrery::test
