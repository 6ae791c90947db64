#pragma once

// Keys and signatures made by the real minisign tool, so that the verifier is checked against
// the format as its authors write it, not against a mirror of our own reading.

#include <sodium.h>

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "support/test_support.hpp"

namespace orrery::test {

inline std::string to_base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

inline std::string from_base64(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    throw std::runtime_error("not base64: " + std::string(text));
  }
  out.resize(length);
  return out;
}

// Runs the minisign tool; throws with its output when it fails.
inline void run_minisign(const std::vector<std::string>& args) {
  Process tool("/usr/bin/minisign", args, {});
  const auto status = tool.wait(std::chrono::seconds(30));
  if (status != 0) {
    throw std::runtime_error("minisign failed: " + tool.stdout_text() + tool.stderr_text());
  }
}

// A key pair made by `minisign -G -W` (no password) in a folder of its own.
class MinisignKey {
 public:
  MinisignKey() : m_dir(std::make_shared<TempDir>()) {
    if (sodium_init() < 0) {
      throw std::runtime_error("sodium_init failed");
    }
    run_minisign({"-G", "-W", "-p", public_path().string(), "-s", secret_path().string()});
  }

  // A different key pair that claims this key's id: only the signature can tell them apart.
  MinisignKey with_same_id() const {
    MinisignKey other;
    other.m_claimed_id = key_id();
    return other;
  }

  std::string public_key_file() const {
    const std::string text = read_file(public_path());
    if (!m_claimed_id) {
      return text;
    }
    return "untrusted comment: minisign public key\n" + with_id(second_line(text)) + "\n";
  }
  std::string pubkey_setting() const { return to_base64(public_key_file()); }

  // The .minisig text for `data`: the prehashed form (minisign's default) or the legacy one (-l).
  // Without a `trusted` comment the tool writes its own ("timestamp:<now>\tfile:<name>...").
  std::string sign(std::string_view data, bool prehashed,
                   const std::optional<std::string>& trusted =
                       "timestamp:1765700000\tfile:orrery-desktop") const {
    static std::atomic<int> counter{0};
    const auto file = m_dir->path() / ("data-" + std::to_string(counter++));
    write_file(file, std::string(data));
    return sign_file(file, prehashed, trusted);
  }
  std::string sign_file(const std::filesystem::path& file, bool prehashed,
                        const std::optional<std::string>& trusted =
                            "timestamp:1765700000\tfile:orrery-desktop") const {
    static std::atomic<int> counter{0};
    const auto signature = (m_dir->path() / ("sig-" + std::to_string(counter++))).string();
    std::vector<std::string> args{"-S", "-s",     secret_path().string(), "-m", file.string(),
                                  "-x", signature};
    if (trusted) {
      args.insert(args.end(), {"-t", *trusted});
    }
    if (!prehashed) {
      args.push_back("-l");
    }
    run_minisign(args);
    std::string text = read_file(signature);
    if (!m_claimed_id) {
      return text;
    }
    const std::string line = second_line(text);
    return text.replace(text.find(line), line.size(), with_id(line));
  }

 private:
  std::filesystem::path public_path() const { return m_dir->path() / "key.pub"; }
  std::filesystem::path secret_path() const { return m_dir->path() / "key.sec"; }

  static std::string second_line(const std::string& text) {
    const auto start = text.find('\n') + 1;
    return text.substr(start, text.find('\n', start) - start);
  }
  // The 8 bytes after the 2-byte algorithm name.
  std::string key_id() const {
    return from_base64(second_line(read_file(public_path()))).substr(2, 8);
  }
  std::string with_id(const std::string& line) const {
    std::string raw = from_base64(line);
    raw.replace(2, 8, *m_claimed_id);
    return to_base64(raw);
  }

  std::shared_ptr<TempDir> m_dir;
  std::optional<std::string> m_claimed_id;
};

}  // namespace orrery::test
