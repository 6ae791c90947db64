#pragma once

// Real minisign keys and a fake update server for updater tests.

#include <httplib.h>
#include <sodium.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

namespace orrery::test {

inline std::string to_base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

class MinisignKey {
 public:
  MinisignKey() {
    if (sodium_init() < 0) {
      throw std::runtime_error("sodium_init failed");
    }
    crypto_sign_keypair(m_public.data(), m_secret.data());
    randombytes_buf(m_id.data(), m_id.size());
  }
  // Same id, different key material: only the signature itself can tell them apart.
  MinisignKey with_same_id() const {
    MinisignKey other;
    other.m_id = m_id;
    return other;
  }

  std::string public_key_file() const {
    return "untrusted comment: minisign public key\n" +
           to_base64("Ed" + bytes(m_id) + bytes(m_public)) + "\n";
  }
  std::string pubkey_setting() const { return to_base64(public_key_file()); }

  std::string sign(std::string_view data, bool prehashed,
                   const std::string& trusted = "timestamp:1765700000\tfile:orrery-desktop") const {
    std::string message(data);
    if (prehashed) {
      std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
      crypto_generichash(digest.data(), digest.size(),
                         reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr,
                         0);
      message = bytes(digest);
    }
    std::array<unsigned char, crypto_sign_BYTES> signature{};
    crypto_sign_detached(signature.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         m_secret.data());
    const std::string global_message = bytes(signature) + trusted;
    std::array<unsigned char, crypto_sign_BYTES> global{};
    crypto_sign_detached(global.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(global_message.data()),
                         global_message.size(), m_secret.data());
    return "untrusted comment: signature from minisign secret key\n" +
           to_base64(std::string(prehashed ? "ED" : "Ed") + bytes(m_id) + bytes(signature)) +
           "\ntrusted comment: " + trusted + "\n" + to_base64(bytes(global)) + "\n";
  }

 private:
  template <std::size_t N>
  static std::string bytes(const std::array<unsigned char, N>& data) {
    return std::string(reinterpret_cast<const char*>(data.data()), N);
  }
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> m_public{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> m_secret{};
  std::array<unsigned char, 8> m_id{};
};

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

// Serves "/desktop/latest.json" and "/pkg"; every answer can be changed while it runs.
class UpdateServer {
 public:
  UpdateServer() {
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
      const std::lock_guard lock(m_mutex);
      if (m_package_status != 200) {
        res.status = m_package_status;
        res.set_content("gone", "text/plain");
        return;
      }
      auto provider = [this, data = m_package](std::size_t offset, std::size_t,
                                               httplib::DataSink& sink) {
        return provide(data, offset, sink);
      };
      if (m_chunked) {
        res.set_chunked_content_provider(
            "application/octet-stream",
            [this, data = m_package](std::size_t offset, httplib::DataSink& sink) {
              if (offset >= data.size()) {
                sink.done();
                return true;
              }
              return provide(data, offset, sink);
            });
      } else {
        res.set_content_provider(m_package.size(), "application/octet-stream", provider);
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
    m_package = std::move(data);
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
  std::string m_package;
  bool m_chunked = false;
  std::size_t m_chunk = 1000;
  int m_package_status = 200;
  std::atomic<int> m_manifest_hits{0};
  std::atomic<bool> m_gate_closed{false};
  std::mutex m_gate_mutex;
  std::condition_variable m_gate;
  int m_port = 0;
  std::thread m_thread;
};

}  // namespace orrery::test
