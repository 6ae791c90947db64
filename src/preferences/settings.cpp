/*
 * Converts a parsed settings document into a Settings value and back into a JSON object. Each
 * section has a constant table that pairs a file key with a member pointer. Reading walks the
 * document's top-level members and sends each known section to read_section, which assigns through
 * that table with strict type checks; unknown top-level keys are stored in extra. Writing visits
 * the same tables to build one object per section and then appends extra. Reading starts from
 * default_settings, which reads the environment for the project folder, so any member the file
 * leaves out keeps that default.
 */
#include "preferences/settings.hpp"

#include <array>
#include <limits>
#include <span>
#include <variant>

#include <fmt/core.h>

#include "platform/env.hpp"
#include "preferences/settings_json_writer.hpp"

namespace orrery::preferences {
namespace {

using nlohmann::json;

// The variant's alternative decides which JSON types assign accepts for the member: a string, a
// boolean, or a string or null.
template <class Section>
using Member =
    std::variant<std::string Section::*, bool Section::*, std::optional<std::string> Section::*>;

template <class Section>
struct Field {
  // The member's name in the file, not the C++ name; reading and writing match on this key alone.
  const char* key;
  Member<Section> member;
};

// The members of each section in file order; the array form of a section follows this order.
constexpr std::array<Field<GeneralSettings>, 4> general_fields{{
    {"theme", &GeneralSettings::theme},
    {"language", &GeneralSettings::language},
    {"launch_at_login", &GeneralSettings::launch_at_login},
    {"default_project_folder", &GeneralSettings::default_project_folder},
}};
constexpr std::array<Field<UpdateSettings>, 4> update_fields{{
    {"channel", &UpdateSettings::channel},
    {"auto_check", &UpdateSettings::auto_check},
    {"skipped_version", &UpdateSettings::skipped_version},
    {"last_checked_at", &UpdateSettings::last_checked_at},
}};
constexpr std::array<Field<PrivacySettings>, 2> privacy_fields{{
    {"telemetry_enabled", &PrivacySettings::telemetry_enabled},
    {"crash_reporting_enabled", &PrivacySettings::crash_reporting_enabled},
}};
constexpr std::array<Field<AdvancedSettings>, 1> advanced_fields{{
    {"log_level", &AdvancedSettings::log_level},
}};
// Stored under the camelCase key, so the file holds lifecycleDefault while the struct member is
// lifecycle_default.
constexpr std::array<Field<LoomSettings>, 1> loom_fields{{
    {"lifecycleDefault", &LoomSettings::lifecycle_default},
}};

// Numbers, booleans and null are shown with their value, such as "number 7" or "boolean true";
// strings, objects and arrays appear only by type name, so error text never repeats their content.
std::string describe(const json& value) {
  if (value.is_number() || value.is_boolean() || value.is_null()) {
    return fmt::format("{} {}", value.type_name(), value.dump());
  }
  return value.type_name();
}

template <class Section>
Result<void> assign(Section& section, const Field<Section>& field, const json& value,
                    const char* record) {
  // With "theme": 7 in general, this yields: GeneralSettings: invalid type for "theme": expected a
  // string, found number 7.
  const auto refuse = [&](const char* expected) -> Result<void> {
    return fail(fmt::format("{}: invalid type for \"{}\": expected {}, found {}", record, field.key,
                            expected, describe(value)));
  };
  if (const auto* text = std::get_if<std::string Section::*>(&field.member)) {
    if (!value.is_string()) {
      return refuse("a string");
    }
    section.*(*text) = value.get<std::string>();
  } else if (const auto* flag = std::get_if<bool Section::*>(&field.member)) {
    if (!value.is_boolean()) {
      return refuse("a boolean");
    }
    section.*(*flag) = value.get<bool>();
  } else {
    // std::get rather than get_if, because a member that is neither a string nor a bool can only
    // be the optional, the variant's last alternative.
    const auto optional = std::get<std::optional<std::string> Section::*>(field.member);
    // Null clears the optional, so "default_project_folder": null stays unset and does not fall
    // back to the derived default.
    if (value.is_null()) {
      section.*optional = std::nullopt;
    } else if (value.is_string()) {
      section.*optional = value.get<std::string>();
    } else {
      return refuse("a string or null");
    }
  }
  return {};
}

// A section is an object of known members (others are dropped) or an array of the members in
// file order; missing members keep the defaults already in `section`.
template <class Section, std::size_t N>
Result<Section> read_section(const json& value, const char* record, Section section,
                             const std::array<Field<Section>, N>& fields) {
  // Object form. Keys are matched against the table, and unknown keys inside a section are ignored
  // and not kept, so the next write drops them. Only top-level unknowns survive, through extra.
  if (value.is_object()) {
    for (const auto& [key, member_value] : value.items()) {
      for (const auto& field : fields) {
        if (key == field.key) {
          // The first wrongly typed member ends the read, and the assignments made so far are
          // discarded along with the local copy.
          if (auto assigned = assign(section, field, member_value, record); !assigned) {
            return fail(assigned.error());
          }
          break;
        }
      }
    }
    return section;
  }
  if (value.is_array()) {
    // Array form is positional: element i goes to fields[i]. A shorter array leaves the rest at
    // their defaults, so ["dark"] for general sets only theme. More than N elements fail.
    if (value.size() > N) {
      return fail(
          fmt::format("{}: array of {} elements, expected at most {}", record, value.size(), N));
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto assigned = assign(section, fields[i], value[i], record); !assigned) {
        return fail(assigned.error());
      }
    }
    return section;
  }
  return fail(fmt::format("{}: expected an object or an array, found {}", record, describe(value)));
}

template <class Section, std::size_t N>
Result<void> read_into(Section& target, const json& value, const char* record, Section defaults,
                       const std::array<Field<Section>, N>& fields) {
  // The section is read into a copy seeded with that section's defaults, and target is assigned
  // only on success.
  auto section = read_section(value, record, std::move(defaults), fields);
  if (!section) {
    return fail(section.error());
  }
  target = std::move(*section);
  return {};
}

// Accepts only a non-negative integer that fits in 32 bits; 1.0, -1, "1" and 4294967296 are all
// refused.
Result<std::uint32_t> read_version(const json& value) {
  if (value.is_number_unsigned() &&
      value.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
    return static_cast<std::uint32_t>(value.get<std::uint64_t>());
  }
  return fail(fmt::format(
      "Settings: invalid value for \"version\": expected an integer from 0 to 4294967295, "
      "found {}",
      describe(value)));
}

// Writes every member in the table, so the output always has the full key set, with unset
// optionals written as null.
template <class Section, std::size_t N>
void put_section(json& out, const char* key, const Section& section,
                 const std::array<Field<Section>, N>& fields) {
  json object = json::object();
  for (const auto& field : fields) {
    std::visit(
        [&](auto member) {
          const auto& value = section.*member;
          using Value = std::decay_t<decltype(value)>;
          // An empty optional is written as null rather than left out, which is what assign
          // accepts when the value is read back.
          if constexpr (std::is_same_v<Value, std::optional<std::string>>) {
            object[field.key] = value ? json(*value) : json(nullptr);
          } else {
            object[field.key] = value;
          }
        },
        field.member);
  }
  out[key] = std::move(object);
}

}  // namespace

// USERPROFILE is consulted only when platform::home_env yields nothing.
std::optional<std::filesystem::path> home_dir() {
  if (auto home = platform::home_env()) {
    return std::filesystem::path(*home);
  }
  if (auto profile = platform::get_env("USERPROFILE")) {
    return std::filesystem::path(*profile);
  }
  return std::nullopt;
}

std::filesystem::path settings_path() {
  const auto home = home_dir();
  // Without a home folder the file lives under the platform temporary folder; load_settings_file
  // checks that folder before using it.
  return (home ? *home : platform::temp_dir()) / ".orrery" / "settings.json";
}

std::optional<std::string> default_project_folder() {
  const auto home = home_dir();
  if (!home) {
    return std::nullopt;
  }
  // Bytes of the path that are not UTF-8 become U+FFFD, so the value can always be written as JSON
  // text.
  return to_valid_utf8((*home / "RiverUzeraro").string());
}

GeneralSettings default_general_settings() {
  GeneralSettings general;
  general.default_project_folder = default_project_folder();
  return general;
}

Settings default_settings() {
  Settings settings;
  settings.general = default_general_settings();
  return settings;
}

// Starts from full defaults. Each known key replaces its whole section with one freshly read from
// that section's defaults, and the first failing key, in the document's iteration order, decides
// the error.
Result<Settings> deserialize_settings(const json& document) {
  if (!document.is_object()) {
    return fail(fmt::format("Settings: expected an object, found {}", describe(document)));
  }
  Settings settings = default_settings();
  for (const auto& [key, value] : document.items()) {
    // A default Result is success, so the version and extra branches, which never set it, pass the
    // check below.
    Result<void> read;
    if (key == "version") {
      auto version = read_version(value);
      if (!version) {
        return fail(version.error());
      }
      settings.version = *version;
    } else if (key == "general") {
      // Seeded with default_general_settings, so a general section without default_project_folder
      // gets the folder derived from the environment rather than none.
      read = read_into(settings.general, value, "GeneralSettings", default_general_settings(),
                       general_fields);
    } else if (key == "updates") {
      read = read_into(settings.updates, value, "UpdateSettings", UpdateSettings{}, update_fields);
    } else if (key == "privacy") {
      read =
          read_into(settings.privacy, value, "PrivacySettings", PrivacySettings{}, privacy_fields);
    } else if (key == "advanced") {
      read = read_into(settings.advanced, value, "AdvancedSettings", AdvancedSettings{},
                       advanced_fields);
    } else if (key == "loom") {
      read = read_into(settings.loom, value, "LoomSettings", LoomSettings{}, loom_fields);
    } else {
      // Unknown top-level keys keep their raw JSON so that settings_to_json and settings_file_text
      // write them back.
      settings.extra.emplace(key, value);
    }
    if (!read) {
      return fail(read.error());
    }
  }
  return settings;
}

Settings clone_settings(const Settings& settings) {
  // Every member is a value type, so the copy shares nothing with the original.
  return settings;
}

// emplace does not overwrite, so a section key already written here wins over an extra entry of
// the same name. Extra filled by deserialize_settings never holds those names, because they are
// routed to the sections.
json settings_to_json(const Settings& settings) {
  json out = json::object();
  out["version"] = settings.version;
  put_section(out, "general", settings.general, general_fields);
  put_section(out, "updates", settings.updates, update_fields);
  put_section(out, "privacy", settings.privacy, privacy_fields);
  put_section(out, "advanced", settings.advanced, advanced_fields);
  put_section(out, "loom", settings.loom, loom_fields);
  for (const auto& [key, value] : settings.extra) {
    out.emplace(key, value);
  }
  return out;
}

}  // namespace orrery::preferences
