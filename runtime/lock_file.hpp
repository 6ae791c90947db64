/*
 * Owns the lock file: write creates it and returns nullopt on failure, the destructor removes it,
 * and moves hand over the path, leaving the source empty.
 */
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace standin {

// The runtime's lock file `~/.orrery/runtime/loom-<pid>.lock`, removed when the object goes.
class LockFile {
 public:
  static std::optional<LockFile> write(int port, const std::optional<std::string>& source);
  ~LockFile();
  LockFile(LockFile&& other) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  LockFile& operator=(LockFile&&) = delete;

  const std::filesystem::path& path() const { return m_path; }

 private:
  // Private, so the only way to get an object is through write.
  explicit LockFile(std::filesystem::path path) : m_path(std::move(path)) {}
  std::filesystem::path m_path;
};

}  // namespace standin
