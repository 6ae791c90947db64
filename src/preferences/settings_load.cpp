/*
 * Reads the settings file and decides whether the caller may write it back. load_settings_file
 * returns the settings together with that permission. A file that is unusable, unparseable, of
 * another version or wrongly typed is moved aside under a timestamped name, and defaults are used.
 * A file that cannot be read is kept in place, and writing is then forbidden. move_aside and
 * copy_aside share set_aside, which picks the next free stamped name.
 * replace_legacy_project_folder replaces an unset project folder, or one matching a listed older
 * location, with the current default.
 */
#include "preferences/settings_load.hpp"

#include <system_error>
#include <vector>

#include <fmt/core.h>

#include "common/json_text.hpp"
#include "common/kept_file.hpp"
#include "logging.hpp"
#include "platform/durable_file.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/read_file.hpp"
#include "platform/run_folder.hpp"

namespace orrery::preferences {
namespace {

using logging::target::settings;

// The most moves aside within one second that get a name of their own.
constexpr int max_same_second_names = 1000;

// The UTF-8 encoding of U+FEFF, the byte-order mark.
constexpr std::string_view utf8_byte_order_mark = "\xEF\xBB\xBF";

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> parts;
  // A leading separator makes the path absolute, which a relative one never equals.
  if (!path.empty() && (path.front() == '/' || path.front() == '\\')) {
    parts.emplace_back("/");
  }
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto end = path.find_first_of("/\\", start);
    const auto part = path.substr(start, end == std::string_view::npos ? end : end - start);
    if (!part.empty()) {
      parts.push_back(part);
    }
    if (end == std::string_view::npos) {
      break;
    }
    start = end + 1;
  }
  return parts;
}

// Only backslash and double quote are escaped, so C:\x is shown as "C:\\x".
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '\\' || c == '"') {
      out += '\\';
    }
    out += c;
  }
  out += '"';
  return out;
}

// Only an unsigned integer equal to 1 passes; 1.0, "1" or a missing version fail, and the file is
// then moved aside.
bool has_version_one(const nlohmann::json& document) {
  if (!document.is_object()) {
    return false;
  }
  const auto version = document.find("version");
  return version != document.end() && version->is_number_unsigned() &&
         version->get<std::uint64_t>() == 1;
}

}  // namespace

// Writes the time as YYYYMMDD-HHMMSS in UTC. Fractions of a second are dropped by floor, and times
// before the epoch are clamped to it so the year never goes negative.
std::string compact_utc_stamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  auto seconds = floor<std::chrono::seconds>(when);
  if (seconds < sys_seconds{}) {
    seconds = sys_seconds{};
  }
  const auto day = floor<days>(seconds);
  const year_month_day date{day};
  const hh_mm_ss time{seconds - day};
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count());
}

std::filesystem::path settings_sibling(const std::filesystem::path& path,
                                       std::string_view extension) {
  // replace_extension replaces only the final ".json". With a base of "json.corrupt.<stamp>",
  // settings.json therefore becomes settings.json.corrupt.<stamp>.
  return std::filesystem::path(path).replace_extension(std::string(extension));
}

namespace {

// Puts `path` aside under `<path minus "json">json.<kind>.<stamp>` by `place`, which must refuse
// an existing name with std::errc::file_exists; on a clash the next free `-<n>` name is tried.
template <class Place>
Result<std::filesystem::path> set_aside(const std::filesystem::path& path, std::string_view kind,
                                        std::chrono::system_clock::time_point now, Place place) {
  const auto base = fmt::format("json.{}.{}", kind, compact_utc_stamp(now));
  // Past the copies of this second already there, so a newer copy always sorts after them.
  for (int n = next_copy_number(settings_sibling(path, base)); n < max_same_second_names; ++n) {
    // n equal to 0 uses the bare stamp and later numbers add "-n", as in
    // settings.json.corrupt.<stamp>-2. Attempts stop below max_same_second_names.
    const auto target = settings_sibling(path, n == 0 ? base : fmt::format("{}-{}", base, n));
    const auto ec = place(target);
    if (!ec) {
      return target;
    }
    // Any error other than a name clash ends the search at once with the system's text; later
    // names are not tried.
    if (ec != std::errc::file_exists) {
      return fail(ec.message());
    }
  }
  return fail(fmt::format("no free name for {} within one second", path.string()));
}

}  // namespace

Result<std::filesystem::path> move_aside(const std::filesystem::path& path, std::string_view kind,
                                         std::chrono::system_clock::time_point now) {
  // The file is renamed, so the original path becomes free; copy_aside leaves the original in
  // place.
  return set_aside(path, kind, now, [&](const std::filesystem::path& target) {
    return platform::rename_no_replace(path, target);
  });
}

Result<std::filesystem::path> copy_aside(const std::filesystem::path& path, std::string_view kind,
                                         std::chrono::system_clock::time_point now) {
  return set_aside(path, kind, now, [&](const std::filesystem::path& target) {
    return platform::copy_file_no_replace(path, target);
  });
}

// The result is whether the original path is now free, and load_settings_file uses it as the
// permission to write. When the move fails, the bad file stays and nothing overwrites it. Pruning
// runs only after a successful move.
bool rename_corrupt_settings(const std::filesystem::path& path) {
  auto moved = move_aside(path, "corrupt", std::chrono::system_clock::now());
  if (!moved) {
    logging::warn(settings, "settings: could not rename corrupt file: {}", moved.error());
    return false;
  }
  prune_set_aside_copies(path, settings);
  return true;
}

// Nothing is checked when a home folder exists. Only the temporary-folder fallback must pass
// trusted_place and be made private before use.
Result<void> check_settings_folder(const std::filesystem::path& path) {
  if (home_dir()) {
    return {};
  }
  if (auto trusted = platform::trusted_place(path.parent_path()); !trusted) {
    return trusted;
  }
  return platform::ensure_private_dir(path.parent_path());
}

LoadedSettings load_settings_file(const std::filesystem::path& path) {
  if (auto folder = check_settings_folder(path); !folder) {
    logging::warn(settings, "settings: {}; using defaults and writing nothing", folder.error());
    // false tells the caller not to write the file back.
    return {default_settings(), false};
  }
  const auto read = platform::read_file_checked(path);
  switch (read.outcome) {
    case platform::ReadOutcome::Missing:
      // With no file, defaults are used and writing is allowed, which creates the file.
      return {default_settings(), true};
    case platform::ReadOutcome::Failed:
      // The file may be whole; writing over it would lose every setting it holds.
      logging::warn(settings, "settings: read failed ({}); using defaults and keeping {} as it is",
                    read.error, debug_quoted(path.string()));
      return {default_settings(), false};
    case platform::ReadOutcome::Unusable:
      logging::warn(settings, "settings: unusable file {} ({}); discarding",
                    debug_quoted(path.string()), read.error);
      return {default_settings(), rename_corrupt_settings(path)};
    case platform::ReadOutcome::Read:
      break;
  }
  // Some editors begin a UTF-8 file with a byte-order mark; it is read past, and the next write
  // leaves it out.
  std::string_view text = read.text;
  if (text.starts_with(utf8_byte_order_mark)) {
    text.remove_prefix(utf8_byte_order_mark.size());
  }
  // json_text_problem gives the reason text for the log. The parse below passes allow_exceptions
  // as false, so a bad document yields discarded instead of throwing.
  if (const auto problem = json_text_problem(text)) {
    logging::warn(settings, "settings: unparseable file {} ({}); discarding",
                  debug_quoted(path.string()), *problem);
    return {default_settings(), rename_corrupt_settings(path)};
  }
  // A second mark would be skipped by the JSON library on its own; only one is the file's.
  const auto document = text.starts_with(utf8_byte_order_mark)
                            ? nlohmann::json(nlohmann::json::value_t::discarded)
                            : nlohmann::json::parse(text, nullptr, false);
  // A document that is not an object and one whose version is not 1 both end here.
  if (document.is_discarded() || !has_version_one(document)) {
    logging::warn(settings, "settings: schema version mismatch or unparseable ({}); discarding",
                  debug_quoted(path.string()));
    return {default_settings(), rename_corrupt_settings(path)};
  }
  auto loaded = deserialize_settings(document);
  if (!loaded) {
    logging::warn(settings, "settings: parse failed ({}); renaming to .corrupt and using defaults",
                  loaded.error());
    return {default_settings(), rename_corrupt_settings(path)};
  }
  return {std::move(*loaded), true};
}

Settings load_settings() {
  return load_settings_file(settings_path()).settings;
}

// The comparison is purely textual and never consults the file system, so links and "." or ".."
// parts are not resolved.
bool same_path(std::string_view a, std::string_view b) {
  return path_components(a) == path_components(b);
}

// An unset folder gets the default. A folder equal to home or to one of the listed older locations
// is replaced by the current default, and any other folder is left as set. Without a home folder,
// a set folder is never compared and stays as it is.
void replace_legacy_project_folder(Settings& s) {
  auto& folder = s.general.default_project_folder;
  if (!folder) {
    folder = default_project_folder();
    return;
  }
  const auto home = home_dir();
  if (!home) {
    return;
  }
  const std::filesystem::path legacy[] = {
      *home,
      *home / "SkillLoom",
      *home / "Projects" / "Zezud Loom",
      *home / "Zezud Loom",
      *home / "Zezud Loom Projects",
  };
  for (const auto& candidate : legacy) {
    if (same_path(*folder, candidate.string())) {
      folder = default_project_folder();
      return;
    }
  }
}

}  // namespace orrery::preferences
