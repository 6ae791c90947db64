/*
 * Parses, prints and orders semantic versions (major.minor.patch with an optional pre-release and
 * build part). parse_semver checks the text against the grammar, and to_string writes it back
 * without the 'v'. compare_precedence orders versions and ignores build metadata. is_offered uses
 * that order, or exact equality when downgrades are allowed, to decide whether a manifest's
 * version is offered to the running one.
 */
#include "preferences/updater_version.hpp"

#include <fmt/format.h>

#include <vector>

#include "common/http_client.hpp"

namespace orrery::preferences {
namespace {

// The text comes from a server: only a printable piece of it goes into the message.
std::string invalid(std::string_view text) {
  // Error text shows at most max_version_length printable characters of the server's text.
  return fmt::format("invalid version `{}`", http::printable_excerpt(text, max_version_length));
}

bool is_digits(std::string_view text) {
  if (text.empty()) {
    return false;
  }
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

bool valid_numeric(std::string_view text) {
  // "0" is allowed, but "01" is refused as a leading zero.
  return is_digits(text) && (text.size() == 1 || text.front() != '0');
}

Result<std::uint64_t> parse_number(std::string_view text, std::string_view whole) {
  // Nineteen digits always fit: 9999999999999999999 is below the uint64 maximum of about 1.8e19,
  // so the loop below cannot overflow.
  if (!valid_numeric(text) || text.size() > 19) {
    return fail(invalid(whole));
  }
  std::uint64_t value = 0;
  for (const char c : text) {
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// An empty text, or two separators in a row, yields an empty part. Callers refuse empty parts, so
// "1..2" and "1.2.3-" fail.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto at = text.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

bool valid_identifiers(std::string_view text, bool numeric_rule) {
  for (const auto part : split(text, '.')) {
    if (part.empty()) {
      return false;
    }
    for (const char c : part) {
      const bool ok =
          (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) {
        return false;
      }
    }
    // The leading-zero rule applies only to pre-release identifiers. Build identifiers such as
    // "001" are accepted.
    if (numeric_rule && is_digits(part) && !valid_numeric(part)) {
      return false;
    }
  }
  return true;
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  if (text.size() > max_version_length) {
    return fail(fmt::format("version text longer than {} bytes", max_version_length));
  }
  std::string_view rest = text;
  // The 'v' is dropped before parsing, but the length limit above still counts it.
  if (rest.starts_with('v')) {
    rest.remove_prefix(1);
  }
  SemVer version;
  // '+' is split off before '-', so a hyphen inside the build stays in the build. Then the first
  // '-' starts the pre-release. Example: "v1.2.3-rc.1+b-5" gives 1, 2, 3, pre "rc.1" and build
  // "b-5".
  const auto plus = rest.find('+');
  if (plus != std::string_view::npos) {
    version.build = std::string(rest.substr(plus + 1));
    rest = rest.substr(0, plus);
    if (!valid_identifiers(version.build, false)) {
      return fail(invalid(text));
    }
  }
  const auto dash = rest.find('-');
  if (dash != std::string_view::npos) {
    version.pre = std::string(rest.substr(dash + 1));
    rest = rest.substr(0, dash);
    if (!valid_identifiers(version.pre, true)) {
      return fail(invalid(text));
    }
  }
  const auto numbers = split(rest, '.');
  if (numbers.size() != 3) {
    return fail(invalid(text));
  }
  std::uint64_t* fields[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    auto number = parse_number(numbers[i], text);
    if (!number) {
      return fail(number.error());
    }
    *fields[i] = *number;
  }
  return version;
}

std::string to_string(const SemVer& version) {
  std::string text = fmt::format("{}.{}.{}", version.major, version.minor, version.patch);
  if (!version.pre.empty()) {
    text += '-' + version.pre;
  }
  if (!version.build.empty()) {
    text += '+' + version.build;
  }
  return text;
}

std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b) {
  if (auto order = a.major <=> b.major; order != 0) {
    return order;
  }
  if (auto order = a.minor <=> b.minor; order != 0) {
    return order;
  }
  if (auto order = a.patch <=> b.patch; order != 0) {
    return order;
  }
  if (a.pre.empty() || b.pre.empty()) {
    // A release outranks any of its pre-releases.
    return a.pre.empty() <=> b.pre.empty();
  }
  const auto left = split(a.pre, '.');
  const auto right = split(b.pre, '.');
  for (std::size_t i = 0; i < left.size() && i < right.size(); ++i) {
    const bool left_numeric = is_digits(left[i]);
    const bool right_numeric = is_digits(right[i]);
    std::strong_ordering order = std::strong_ordering::equal;
    if (left_numeric && right_numeric) {
      // Numeric identifiers have no leading zeros, so comparing by length and then by text orders
      // them numerically without converting. Example: "2" is shorter than "10", so rc.2 < rc.10.
      order = left[i].size() <=> right[i].size();
      if (order == 0) {
        order = left[i] <=> right[i];
      }
    } else if (left_numeric != right_numeric) {
      // Numeric identifiers sort before alphanumeric ones.
      order = left_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      order = left[i] <=> right[i];
    }
    if (order != 0) {
      return order;
    }
  }
  // When all shared identifiers are equal, the version with fewer identifiers ranks lower: "alpha"
  // < "alpha.1".
  return left.size() <=> right.size();
}

bool is_offered(const SemVer& running, const SemVer& offered, bool allow_downgrades) {
  if (allow_downgrades) {
    // Equality includes build metadata, so "1.2.3+a" is offered to a copy running "1.2.3+b".
    // Without downgrades, that pair has equal precedence and is not offered.
    return !(running == offered);
  }
  return compare_precedence(offered, running) > 0;
}

}  // namespace orrery::preferences
