/*
 * Turns an instance source into its lock-file text or its short list label, and cuts long command
 * lines to max_cmdline_bytes without splitting a UTF-8 character.
 */
#include "process_discovery/instance.hpp"

#include "common/utf8.hpp"

namespace orrery::process_discovery {

std::string_view source_text(InstanceSource source) {
  switch (source) {
    case InstanceSource::AppShell:
      return "app-shell";
    case InstanceSource::NodeDirect:
      return "node-direct";
    case InstanceSource::NpxCli:
      break;
  }
  // NpxCli and any value outside the named enumerators share this fallback text.
  return "npx-cli";
}

std::string_view source_short(InstanceSource source) {
  switch (source) {
    case InstanceSource::AppShell:
      return "this app";
    case InstanceSource::NodeDirect:
      return "node";
    case InstanceSource::NpxCli:
      break;
  }
  return "npx";
}

std::string cut_cmdline(std::string_view cmdline) {
  if (cmdline.size() <= max_cmdline_bytes) {
    return std::string(cmdline);
  }
  constexpr std::string_view ellipsis = "...";
  // Room is left for the ellipsis, so the result is at most 120 bytes: at most 117 kept plus three
  // dots.
  const auto keep = utf8_prefix_length(cmdline, max_cmdline_bytes - ellipsis.size());
  std::string out(cmdline.substr(0, keep));
  out += ellipsis;
  return out;
}

}  // namespace orrery::process_discovery
