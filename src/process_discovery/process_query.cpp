/*
 * Parses the process query's "pid|port|cmdline" output into instances and infers each one's source
 * from its command line. query_processes feeds platform::runtime_process_lines through
 * parse_query_output. Its instances carry no startedAt and have their command lines cut as lock
 * instances do, so merge_instances can combine the two lists by pid.
 */
#include "process_discovery/process_query.hpp"

#include "process_discovery/decimal.hpp"

#include <charconv>
#include <string>

#include "common/utf8.hpp"
#include "platform/process.hpp"

namespace orrery::process_discovery {
namespace {

// Empty or all-blank text gives an empty view.
std::string_view trim(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n\v\f";
  const auto start = text.find_first_not_of(blanks);
  if (start == std::string_view::npos) {
    return {};
  }
  const auto end = text.find_last_not_of(blanks);
  return text.substr(start, end - start + 1);
}

InstanceSource source_from_cmdline(std::string_view cmdline) {
  // The order matters: a command line naming both orrery-server and npx counts as the app shell,
  // and one with neither npx nor "npm exec" counts as node-direct.
  if (cmdline.find("orrery-server") != std::string_view::npos) {
    return InstanceSource::AppShell;
  }
  if (cmdline.find("npx") != std::string_view::npos ||
      cmdline.find("npm exec") != std::string_view::npos) {
    return InstanceSource::NpxCli;
  }
  return InstanceSource::NodeDirect;
}

}  // namespace

std::vector<DetectedInstance> parse_query_output(std::string_view output) {
  // The text is passed through utf8_lossy before splitting, so every offset below is into its
  // result.
  const std::string text = utf8_lossy(output);
  std::vector<DetectedInstance> found;
  std::size_t start = 0;
  // The <= also reads the piece after the last newline. Output ending in a newline adds one empty
  // line, which has no bar and is skipped.
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    const auto line = trim(std::string_view(text).substr(start, end - start));
    start = end + 1;
    const auto first = line.find('|');
    if (first == std::string_view::npos) {
      continue;
    }
    const auto second = line.find('|', first + 1);
    const auto pid = parse_decimal<std::uint32_t>(trim(line.substr(0, first)), false);
    // A line with a single bar still gives a port but no command line, so it fails the orrery
    // test. For example, "123 | 8080 | node orrery" gives pid 123 and port 8080.
    const auto port = parse_decimal<std::uint16_t>(
        trim(line.substr(first + 1, second == std::string_view::npos ? std::string_view::npos
                                                                     : second - first - 1)),
        false);
    const auto cmdline =
        second == std::string_view::npos ? std::string_view() : trim(line.substr(second + 1));
    // Both numbers must parse in range without a sign, and port 0 passes this check. The command
    // line must contain "orrery".
    if (!pid || !port || cmdline.find("orrery") == std::string_view::npos) {
      continue;
    }
    found.push_back(DetectedInstance{.started_at = {},
                                     .cmdline = cut_cmdline(cmdline),
                                     .pid = *pid,
                                     .port = *port,
                                     .source = source_from_cmdline(cmdline)});
  }
  return found;
}

std::vector<DetectedInstance> query_processes() {
  return parse_query_output(platform::runtime_process_lines());
}

}  // namespace orrery::process_discovery
