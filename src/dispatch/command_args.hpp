/*
 * Turns the values of a command's JSON argument object into typed C++ values with uniform error
 * texts. Each Reader specialization checks one target type and reports a mismatch through
 * describe. required_arg and optional_arg look up the key and wrap any Reader failure with the key
 * and the command name. state_not_managed supplies the text for a record that was never
 * registered.
 */
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace orrery {

// Reads named command arguments from a page's JSON object, with the dispatcher's error texts.
namespace args_detail {

using json = nlohmann::json;

// Names a value's JSON type for error texts. Strings are dumped with their quotes, so a string x
// reads as string "x".
inline std::string describe(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.dump());
    case json::value_t::number_float:
      return fmt::format("floating point `{}`", value.dump());
    case json::value_t::string:
      return fmt::format("string {}", value.dump());
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

template <class T>
struct Reader;

template <>
struct Reader<std::string> {
  static Result<std::string> read(const json& v) {
    if (!v.is_string()) {
      return fail(fmt::format("invalid type: {}, expected a string", describe(v)));
    }
    return v.get<std::string>();
  }
};

template <>
struct Reader<bool> {
  static Result<bool> read(const json& v) {
    if (!v.is_boolean()) {
      return fail(fmt::format("invalid type: {}, expected a boolean", describe(v)));
    }
    return v.get<bool>();
  }
};

template <class Int>
requires std::is_integral_v<Int>
struct Reader<Int> {
  // Only the widths listed get a short name; any other integral type is described as `an integer`.
  static constexpr const char* type_name() {
    if constexpr (std::is_same_v<Int, std::uint16_t>) {
      return "u16";
    } else if constexpr (std::is_same_v<Int, std::uint32_t>) {
      return "u32";
    } else if constexpr (std::is_same_v<Int, std::int64_t>) {
      return "i64";
    } else {
      return "an integer";
    }
  }
  static Result<Int> read(const json& v) {
    // Unsigned JSON numbers need only the upper bound. With Int as uint16_t, 70000 fails with
    // `invalid value: integer `70000`, expected u16`.
    if (v.is_number_unsigned()) {
      const auto n = v.get<std::uint64_t>();
      if (n > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
        return fail(fmt::format("invalid value: integer `{}`, expected {}", n, type_name()));
      }
      return static_cast<Int>(n);
    }
    // Signed JSON numbers are checked against the lower bound, so -1 fails for any unsigned Int.
    if (v.is_number_integer()) {
      const auto n = v.get<std::int64_t>();
      if (n < static_cast<std::int64_t>(std::numeric_limits<Int>::min())) {
        return fail(fmt::format("invalid value: integer `{}`, expected {}", n, type_name()));
      }
      return static_cast<Int>(n);
    }
    // Floats, strings and every other type fail here, even 3.0 when an integer is wanted.
    return fail(fmt::format("invalid type: {}, expected {}", describe(v), type_name()));
  }
};

template <>
struct Reader<std::vector<std::string>> {
  static Result<std::vector<std::string>> read(const json& v) {
    if (!v.is_array()) {
      return fail(fmt::format("invalid type: {}, expected a sequence", describe(v)));
    }
    std::vector<std::string> out;
    for (const auto& item : v) {
      // The first item that is not a string fails the whole list; no partial list is returned.
      if (!item.is_string()) {
        return fail(fmt::format("invalid type: {}, expected a string", describe(item)));
      }
      out.push_back(item.get<std::string>());
    }
    return out;
  }
};

template <>
struct Reader<json> {
  // Any JSON value passes unchanged, null included, so callers get no type check.
  static Result<json> read(const json& v) { return v; }
};

}  // namespace args_detail

// A required argument: missing key and wrong type each give their own text.
template <class T>
Result<T> required_arg(const nlohmann::json& args, std::string_view command, const char* key) {
  // A non-object argument value is reported the same way as a missing key.
  if (!args.is_object() || !args.contains(key)) {
    return fail(fmt::format("command {} missing required key {}", command, key));
  }
  auto value = args_detail::Reader<T>::read(args[key]);
  if (!value) {
    return fail(fmt::format("invalid args `{}` for command `{}`: {}", key, command, value.error()));
  }
  return value;
}

// An optional argument: a missing key and JSON null are both absent.
template <class T>
Result<std::optional<T>> optional_arg(const nlohmann::json& args, std::string_view command,
                                      const char* key) {
  // Unlike required_arg, a non-object argument value, a missing key and a null all give an empty
  // optional rather than an error. Only a present value of the wrong type fails.
  if (!args.is_object() || !args.contains(key) || args[key].is_null()) {
    return std::optional<T>();
  }
  auto value = args_detail::Reader<T>::read(args[key]);
  if (!value) {
    return fail(fmt::format("invalid args `{}` for command `{}`: {}", key, command, value.error()));
  }
  return std::optional<T>(std::move(*value));
}

// The refusal when a command needs a record that was never registered.
inline std::string state_not_managed(std::string_view key, std::string_view command) {
  return fmt::format("state `{}` is not managed for command `{}`", key, command);
}

}  // namespace orrery
