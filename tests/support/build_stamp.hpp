#pragma once

// Restamps the build-settings record of a built executable, the way a release step would: a
// copy of the shell that believes it was built with another version, endpoint or key.

#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>

#include "context/build_settings.hpp"
#include "support/test_support.hpp"

namespace orrery::test {

inline void stamp_build_settings(const std::filesystem::path& executable,
                                 const std::map<std::string, std::string>& values) {
  const std::string marker = "\001orrery-build-settings/1\n";
  std::string bytes = read_file(executable);
  const auto at = bytes.find(marker);
  if (at == std::string::npos || bytes.find(marker, at + 1) != std::string::npos ||
      at + context::build_settings_record_size > bytes.size()) {
    throw std::runtime_error("no single build-settings record in " + executable.string());
  }
  const std::string old_record(bytes.data() + at,
                               ::strnlen(bytes.data() + at, context::build_settings_record_size));
  std::map<std::string, std::string> settings;
  std::size_t line_start = marker.size();
  while (line_start < old_record.size()) {
    const auto end = old_record.find('\n', line_start);
    const std::string line = old_record.substr(line_start, end - line_start);
    line_start = end == std::string::npos ? old_record.size() : end + 1;
    if (const auto equals = line.find('='); equals != std::string::npos) {
      settings[line.substr(0, equals)] = line.substr(equals + 1);
    }
  }
  for (const auto& [key, value] : values) {
    settings[key] = value;
  }
  std::string record = marker;
  for (const auto& [key, value] : settings) {
    record += key + "=" + value + "\n";
  }
  if (record.size() >= context::build_settings_record_size) {
    throw std::runtime_error("build settings too long for the record");
  }
  record.resize(context::build_settings_record_size, '\0');
  bytes.replace(at, record.size(), record);
  write_file(executable, bytes);
}

}  // namespace orrery::test
