// The window-state file's exact text and its strict reading.

#include "window_state.hpp"

#include <cmath>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

namespace orrery {
namespace {

using json = nlohmann::json;

// Reads the record straight from the parser's events, which is where duplicates, wrong types
// and nested values under known names can be told apart.
class StateReader : public nlohmann::json_sax<json> {
 public:
  // Filled in as members arrive; error holds the reason the parse stopped.
  WindowState state;
  std::string error;

  // Null clears a geometry member, matching how the writer stores missing or non-finite numbers;
  // for version or is_full_screen it is a type error.
  bool null() override {
    return scalar([&](Member m) {
      if (is_geometry(m)) {
        geometry(m) = std::nullopt;
        return true;
      }
      return wrong_type(m);
    });
  }
  bool boolean(bool value) override {
    return scalar([&](Member m) {
      if (m == Member::is_full_screen) {
        state.is_full_screen = value;
        return true;
      }
      return wrong_type(m);
    });
  }
  bool number_integer(number_integer_t value) override {
    return scalar([&](Member m) {
      if (is_geometry(m)) {
        geometry(m) = static_cast<double>(value);
        return true;
      }
      return wrong_type(m);
    });
  }
  bool number_unsigned(number_unsigned_t value) override {
    return scalar([&](Member m) {
      // Version is accepted only as a non-negative integer that fits 32 bits: 4294967296 fails the
      // range test, and -1 arrives through number_integer, so both become type errors.
      if (m == Member::version && value <= std::numeric_limits<std::uint32_t>::max()) {
        state.version = static_cast<std::uint32_t>(value);
        return true;
      }
      if (is_geometry(m)) {
        geometry(m) = static_cast<double>(value);
        return true;
      }
      return wrong_type(m);
    });
  }
  bool number_float(number_float_t value, const string_t& /*text*/) override {
    return scalar([&](Member m) {
      // A non-finite number is refused as a wrong type, as is a floating-point value under
      // version, such as 2.0.
      if (is_geometry(m) && std::isfinite(value)) {
        geometry(m) = value;
        return true;
      }
      return wrong_type(m);
    });
  }
  bool string(string_t& /*value*/) override {
    return scalar([&](Member m) { return wrong_type(m); });
  }
  bool binary(binary_t& /*value*/) override {
    return scalar([&](Member m) { return wrong_type(m); });
  }
  bool start_object(std::size_t /*elements*/) override { return open(true); }
  bool start_array(std::size_t /*elements*/) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  // Only keys of the top object are tracked; keys inside nested values of unknown members are
  // skipped.
  bool key(string_t& name) override {
    if (m_depth != 1) {
      return true;
    }
    m_member = member_named(name);
    // Unknown names are never recorded, so they may repeat; a known name seen a second time stops
    // the parse.
    if (m_member != Member::other && !m_seen.insert(m_member).second) {
      error = "duplicate member " + name;
      return false;
    }
    m_key = name;
    return true;
  }
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                   const nlohmann::detail::exception& e) override {
    error = e.what();
    return false;
  }

 private:
  enum class Member { version, x, y, width, height, is_full_screen, other };

  static Member member_named(std::string_view name) {
    if (name == "version")
      return Member::version;
    if (name == "x")
      return Member::x;
    if (name == "y")
      return Member::y;
    if (name == "width")
      return Member::width;
    if (name == "height")
      return Member::height;
    if (name == "is_full_screen")
      return Member::is_full_screen;
    return Member::other;
  }
  static bool is_geometry(Member m) {
    return m == Member::x || m == Member::y || m == Member::width || m == Member::height;
  }
  // Callers pass only geometry members, so the default case stands for height.
  std::optional<double>& geometry(Member m) {
    switch (m) {
      case Member::x:
        return state.x;
      case Member::y:
        return state.y;
      case Member::width:
        return state.width;
      default:
        return state.height;
    }
  }
  // Any value under an unknown name is accepted and ignored.
  bool wrong_type(Member m) {
    if (m == Member::other) {
      return true;
    }
    error = "wrong type for " + m_key;
    return false;
  }
  template <class Fn>
  bool scalar(Fn apply) {
    // Depth 0 means the root itself is a scalar; a depth above 1 is inside an ignored nested
    // value.
    if (m_depth == 0) {
      error = "not an object";
      return false;
    }
    return m_depth == 1 ? apply(m_member) : true;
  }
  bool open(bool object) {
    if (m_depth == 0 && !object) {
      error = "not an object";
      return false;
    }
    // An object or array is allowed as a value only under an unknown name; under a known one it is
    // a type error.
    if (m_depth == 1 && !wrong_type(m_member)) {
      return false;
    }
    ++m_depth;
    return true;
  }
  bool close() {
    --m_depth;
    return true;
  }

  int m_depth = 0;
  Member m_member = Member::other;
  std::string m_key;
  std::set<Member> m_seen;
};

json number_or_null(const std::optional<double>& value) {
  if (!value || !std::isfinite(*value)) {
    return nullptr;
  }
  return *value;
}

}  // namespace

std::string window_state_json(const WindowState& state) {
  // ordered_json keeps insertion order, which fixes the file's member order; dump(2) indents by
  // two spaces and adds no final line break.
  nlohmann::ordered_json doc;
  doc["version"] = state.version;
  doc["x"] = number_or_null(state.x);
  doc["y"] = number_or_null(state.y);
  doc["width"] = number_or_null(state.width);
  doc["height"] = number_or_null(state.height);
  doc["is_full_screen"] = state.is_full_screen;
  return doc.dump(2);
}

Result<WindowState> parse_window_state(std::string_view text) {
  StateReader reader;
  // The last argument turns on strict mode, so anything but white space after the object fails the
  // parse.
  const bool ok = json::sax_parse(text, &reader, json::input_format_t::json, true);
  if (!ok) {
    // The fallback text covers a failed parse that set no message.
    return fail("invalid window state: " + (reader.error.empty() ? "not JSON" : reader.error));
  }
  return reader.state;
}

}  // namespace orrery
