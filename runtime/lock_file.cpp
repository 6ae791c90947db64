/*
 * Writes the runtime's lock file as pretty JSON under the home folder and removes it when the
 * owning object is destroyed. Write composes the record, writes it to a hidden temporary file and
 * renames that into place, so a reader finds either no file or a whole one. A move leaves the
 * source empty, so only one object removes the file.
 */
#include "lock_file.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <fmt/chrono.h>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace standin {
namespace {

// The milliseconds are the remainder after whole seconds, padded to three digits: 7 ms past a
// second prints as ".007".
std::string now_rfc3339() {
  const auto now = std::chrono::system_clock::now();
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}Z", std::chrono::floor<std::chrono::seconds>(now),
                     ms.count());
}

// Arguments arrive NUL-separated; trailing NULs are dropped and inner ones become spaces, so
// "a\0b\0" gives "a b". An unreadable file gives an empty string.
std::string own_cmdline() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string raw{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  while (!raw.empty() && raw.back() == '\0') {
    raw.pop_back();
  }
  for (auto& c : raw) {
    if (c == '\0') {
      c = ' ';
    }
  }
  return raw;
}

// HOME wins over USERPROFILE; an empty value counts as unset.
std::optional<std::filesystem::path> home() {
  for (const char* name : {"HOME", "USERPROFILE"}) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
      return std::filesystem::path(value);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<LockFile> LockFile::write(int port, const std::optional<std::string>& source) {
  const auto base = home();
  if (!base) {
    return std::nullopt;
  }
  const auto dir = *base / ".orrery" / "runtime";
  std::error_code ec;
  // Errors here are ignored; a folder that is still missing makes the write below fail.
  std::filesystem::create_directories(dir, ec);
  // Ordered, so keys appear as pid, port, cmdline, startedAt, then source, and source is left out
  // when absent.
  nlohmann::ordered_json lock;
  lock["pid"] = ::getpid();
  lock["port"] = port;
  lock["cmdline"] = own_cmdline();
  lock["startedAt"] = now_rfc3339();
  if (source) {
    lock["source"] = *source;
  }
  const auto path = dir / fmt::format("loom-{}.lock", ::getpid());
  const auto temp = dir / fmt::format(".loom-{}.lock.tmp", ::getpid());
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << lock.dump(2);
    if (!out) {
      return std::nullopt;
    }
  }
  std::filesystem::rename(temp, path, ec);
  if (ec) {
    std::filesystem::remove(temp, ec);
    return std::nullopt;
  }
  return LockFile(path);
}

// An empty path marks a moved-from object, which must not remove the file.
LockFile::~LockFile() {
  if (!m_path.empty()) {
    std::error_code ec;
    std::filesystem::remove(m_path, ec);
  }
}

LockFile::LockFile(LockFile&& other) noexcept : m_path(std::move(other.m_path)) {
  other.m_path.clear();
}

}  // namespace standin
