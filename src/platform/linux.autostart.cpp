#include <system_error>

#include <fmt/core.h>

#include "platform/autostart.hpp"
#include "platform/durable_file.hpp"
#include "platform/env.hpp"
#include "platform/read_file.hpp"

namespace orrery::platform {
namespace {

// Characters that make an Exec argument need quoting (freedesktop.org Desktop Entry format, "The
// Exec key").
constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";

// The general escapes of string values.
std::string escaped_string(std::string_view text) {
  std::string escaped;
  for (const char c : text) {
    switch (c) {
      case '\\':
        escaped += "\\\\";
        break;
      case '\n':
        escaped += "\\n";
        break;
      case '\t':
        escaped += "\\t";
        break;
      case '\r':
        escaped += "\\r";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

// Quoting rule first, then the general string escapes, as the Desktop Entry format orders them: a
// literal backslash inside quotes therefore ends up as four.
std::string exec_argument(std::string_view arg, bool always_quote) {
  std::string quoted;
  const bool quote = always_quote || arg.empty() || arg.find_first_of(reserved) != arg.npos;
  if (quote) {
    quoted += '"';
  }
  for (const char c : arg) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) {
      quoted += '\\';
    }
    // A literal percent sign would otherwise read as a field code.
    if (c == '%') {
      quoted += '%';
    }
    quoted += c;
  }
  if (quote) {
    quoted += '"';
  }
  return escaped_string(quoted);
}

std::string single_line(std::string_view text) {
  std::string out;
  for (const char c : text) {
    out += (c == '\n' || c == '\r') ? ' ' : c;
  }
  return out;
}

}  // namespace

Result<std::filesystem::path> autostart_entry_path(const std::string& identifier) {
  std::filesystem::path config;
  // Relative values are invalid by the base-directory rules and are ignored.
  if (const auto xdg = get_env("XDG_CONFIG_HOME"); xdg && !xdg->empty() && (*xdg)[0] == '/') {
    config = *xdg;
  } else if (const auto home = get_env("HOME"); home && !home->empty()) {
    config = std::filesystem::path(*home) / ".config";
  } else {
    return fail("no home folder for the autostart entry");
  }
  return config / "autostart" / (identifier + ".desktop");
}

std::string autostart_entry_text(const AutostartEntry& entry) {
  std::string exec = exec_argument(entry.executable.string(), true);
  for (const auto& arg : entry.args) {
    exec += ' ';
    exec += exec_argument(arg, false);
  }
  // TryExec makes the session skip the entry once the program is gone (uninstalled, moved).
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.0\n"
      "Name={0}\n"
      "Comment=Open {0} automatically when you sign in.\n"
      "Icon={1}\n"
      "TryExec={2}\n"
      "Exec={3}\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      single_line(entry.name), escaped_string(single_line(entry.identifier)),
      escaped_string(entry.executable.string()), exec);
}

Result<void> enable_autostart(const AutostartEntry& entry) {
  auto path = autostart_entry_path(entry.identifier);
  if (!path) {
    return fail(path.error());
  }
  auto temp = *path;
  temp += ".tmp";
  if (const auto ec = write_file_durably(*path, temp, autostart_entry_text(entry))) {
    return fail(fmt::format("cannot write {}: {}", path->string(), ec.message()));
  }
  return {};
}

Result<void> disable_autostart(const AutostartEntry& entry) {
  auto path = autostart_entry_path(entry.identifier);
  if (!path) {
    return fail(path.error());
  }
  std::error_code ec;
  std::filesystem::remove(*path, ec);
  if (ec) {
    return fail(fmt::format("cannot remove {}: {}", path->string(), ec.message()));
  }
  return {};
}

Result<bool> autostart_enabled(const AutostartEntry& entry) {
  auto path = autostart_entry_path(entry.identifier);
  if (!path) {
    return fail(path.error());
  }
  // Read by the one rule, so a FIFO or a device in its place never stalls the caller; only a
  // regular file is an entry.
  const auto read = read_file_checked(*path);
  switch (read.outcome) {
    case ReadOutcome::Read:
      return true;
    case ReadOutcome::Missing:
    case ReadOutcome::Unusable:
      return false;
    case ReadOutcome::Failed:
      break;
  }
  return fail(fmt::format("cannot read {}: {}", path->string(), read.error));
}

}  // namespace orrery::platform
