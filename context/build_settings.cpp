/*
 * Reads the build settings from a fixed-size, NUL-padded text record in the executable's data. The
 * settings start from the compiled values and are then overlaid with the key=value lines found in
 * the record. The result is computed once per process and shared by every caller.
 */
#include "context/build_settings.hpp"

#include <cstring>
#include <string_view>

#include "context/config.hpp"

// Writable and with external linkage, so the compiler cannot fold its contents into the code:
// every read goes to the bytes a restamp may have changed.
extern "C" {
// The build's macro fills the record, and its size never changes, so the bytes can be rewritten in
// place without moving anything else.
[[gnu::used]] char orrery_build_settings_record[orrery::context::build_settings_record_size] =
    ORRERY_BUILD_SETTINGS_RECORD;
}

namespace orrery::context {
namespace {

// Everything up to the first newline is skipped, and each later line is split at its first '='.
// Lines without '=' and unknown keys are ignored. An empty version keeps the compiled one, but an
// empty updater_endpoint or updater_pubkey replaces it. packaged is true only for exactly "1".
BuildSettings read_record() {
  BuildSettings settings{build::version, build::updater_endpoint, build::updater_pubkey,
                         build::packaged};
  // strnlen stops at the record's end even if no NUL is left in it.
  const std::string_view record(
      orrery_build_settings_record,
      ::strnlen(orrery_build_settings_record, build_settings_record_size));
  std::size_t at = record.find('\n');
  // Stops when no newline remains or when the newline is the record's last character.
  while (at != std::string_view::npos && at + 1 < record.size()) {
    const std::size_t end = record.find('\n', at + 1);
    const std::string_view line =
        record.substr(at + 1, end == std::string_view::npos ? end : end - at - 1);
    at = end;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      continue;
    }
    const std::string_view key = line.substr(0, equals);
    const std::string value(line.substr(equals + 1));
    if (key == "version" && !value.empty()) {
      settings.version = value;
    } else if (key == "updater_endpoint") {
      settings.updater_endpoint = value;
    } else if (key == "updater_pubkey") {
      settings.updater_pubkey = value;
    } else if (key == "packaged") {
      settings.packaged = value == "1";
    }
  }
  return settings;
}

}  // namespace

const BuildSettings& build_settings() {
  // Function-local static: initialised once, thread-safely, on the first call.
  static const BuildSettings settings = read_record();
  return settings;
}

}  // namespace orrery::context
