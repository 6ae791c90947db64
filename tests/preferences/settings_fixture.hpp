#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "logging.hpp"
#include "support/test_support.hpp"

namespace orrery::test {

// A temporary HOME (USERPROFILE unset) and the log going to a file in it.
class SettingsHome {
 public:
  SettingsHome()
      : m_home("HOME", m_dir.path().string()),
        m_profile("USERPROFILE", std::nullopt),
        m_xdg("XDG_CONFIG_HOME", std::nullopt) {
    auto sink = logging::FileSink::open(m_logs.path(), "orrery");
    logging::install_sink(std::shared_ptr<logging::FileSink>(std::move(*sink)));
  }
  ~SettingsHome() { logging::install_sink(nullptr); }

  const std::filesystem::path& home() const { return m_dir.path(); }
  std::filesystem::path settings_dir() const { return home() / ".orrery"; }
  std::filesystem::path settings_file() const { return settings_dir() / "settings.json"; }
  std::string log() const { return read_file(m_logs.path() / "orrery.log"); }
  // Files in the settings folder whose names start with `prefix`.
  int count_files(const std::string& prefix) const {
    int count = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(settings_dir(), ec)) {
      if (entry.path().filename().string().starts_with(prefix)) {
        ++count;
      }
    }
    return count;
  }

 private:
  TempDir m_dir;
  TempDir m_logs;
  ScopedEnv m_home;
  ScopedEnv m_profile;
  ScopedEnv m_xdg;
};

}  // namespace orrery::test
