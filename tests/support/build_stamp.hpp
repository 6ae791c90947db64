/*
 * Rewrites in place the one fixed-size build-settings record inside an executable. The whole file
 * is read and the record is found by its marker. Its key=value lines are parsed and the new values
 * are merged over them. The result is written back at the same offset, padded with NULs to the
 * same size, so nothing else in the executable moves.
 */
#pragma once

// Restamps the build-settings record of a built executable, the way a release step would: a
// copy of the shell that believes it was built with another version, endpoint or key.

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

#include "context/build_settings.hpp"
#include "support/test_support.hpp"

namespace orrery::test {

// The whole file, read in one go (these are executables of a few hundred megabytes).
inline std::string read_binary(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes(std::filesystem::file_size(path), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

inline void stamp_build_settings(const std::filesystem::path& executable,
                                 const std::map<std::string, std::string>& values) {
  const std::string marker = "\001orrery-build-settings/1\n";
  const std::string bytes = read_binary(executable);
  // memmem scans raw bytes, so NULs before the marker do not stop the search, and npos means no
  // hit.
  const auto find = [&](std::size_t from) -> std::size_t {
    const void* hit =
        ::memmem(bytes.data() + from, bytes.size() - from, marker.data(), marker.size());
    return hit == nullptr ? std::string::npos
                          : static_cast<std::size_t>(static_cast<const char*>(hit) - bytes.data());
  };
  const auto at = find(0);
  // A second hit after the first, or a record running past the end of the file, both reject the
  // file, because the stamp must land on exactly one whole record.
  if (at == std::string::npos || find(at + 1) != std::string::npos ||
      at + context::build_settings_record_size > bytes.size()) {
    throw std::runtime_error("no single build-settings record in " + executable.string());
  }
  // The old text ends at its first NUL or at the record size, whichever comes first, so the
  // padding is dropped.
  const std::string old_record(bytes.data() + at,
                               ::strnlen(bytes.data() + at, context::build_settings_record_size));
  std::map<std::string, std::string> settings;
  // Parsing starts after the marker. For example, "a=1\nb=x=y\n" gives a→1 and b→x=y, because only
  // the first '=' splits a line; lines without '=' are dropped.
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
  // Rejecting equality as well keeps at least one NUL pad byte after the text.
  if (record.size() >= context::build_settings_record_size) {
    throw std::runtime_error("build settings too long for the record");
  }
  // Padding to the full size covers the old record's whole span, so no tail of a longer old record
  // survives.
  record.resize(context::build_settings_record_size, '\0');
  std::fstream file(executable, std::ios::binary | std::ios::in | std::ios::out);
  file.seekp(static_cast<std::streamoff>(at));
  file.write(record.data(), static_cast<std::streamsize>(record.size()));
  if (!file) {
    throw std::runtime_error("cannot restamp " + executable.string());
  }
}

}  // namespace orrery::test
