#include "framework/page_boundary/link_policy.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace orrery::framework {
namespace {

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) {
    return false;
  }
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) {
      return false;
    }
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower >= 'a' && lower <= 'f' ? lower - 'a' + 10 : -1;
}

std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Decoded as often as it changes, a few times at most: a program that decodes once more than
// the standard asks sees no other text than we judged.
std::string fully_decoded(std::string_view text) {
  std::string now(text);
  for (int round = 0; round < 4; ++round) {
    auto next = percent_decoded(now);
    if (next == now) {
      break;
    }
    now = std::move(next);
  }
  return now;
}

std::string lowercase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The header fields a mail link may fill in; anything else (attachments above all, which some
// mail programs honour) refuses the link.
bool is_known_field(const std::string& name) {
  constexpr std::array<std::string_view, 5> fields = {"to", "cc", "bcc", "subject", "body"};
  const auto lower = lowercase(name);
  return std::find(fields.begin(), fields.end(), lower) != fields.end();
}

// Each `separators`-delimited piece's name (the text before `=`) is a known field. With
// `names_only`, pieces whose name is no single word are text, not fields.
bool only_known_fields(std::string_view query, std::string_view separators, bool names_only) {
  std::size_t start = 0;
  while (start <= query.size()) {
    const auto end = std::min(query.find_first_of(separators, start), query.size());
    const auto piece = query.substr(start, end - start);
    const auto equals = piece.find('=');
    auto name = std::string(piece.substr(0, equals));
    if (names_only) {
      const auto first = name.find_first_not_of(" \t'\"");
      const auto last = name.find_last_not_of(" \t'\"");
      name = first == std::string::npos ? "" : name.substr(first, last - first + 1);
      const bool word = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
      });
      if (equals != std::string_view::npos && word && !is_known_field(name)) {
        return false;
      }
    } else if (!piece.empty() && !is_known_field(fully_decoded(name))) {
      return false;
    }
    start = end + 1;
  }
  return true;
}

// A mail link as the standard reads it (fields after `?`, split at `&`, names decoded) and as a
// careless program might (the whole text decoded first, split at any separator) names only known
// header fields.
bool is_plain_mail_link(std::string_view rest) {
  if (const auto query = rest.find('?'); query != std::string_view::npos) {
    if (!only_known_fields(rest.substr(query + 1), "&", false)) {
      return false;
    }
  }
  const auto decoded = fully_decoded(rest);
  return only_known_fields(decoded, "?&,;\r\n", true);
}

}  // namespace

bool is_external_link(std::string_view url) {
  for (const char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return false;
    }
  }
  constexpr std::string_view mail = "mailto:";
  if (starts_with_ignoring_case(url, mail)) {
    return url.size() > mail.size() && is_plain_mail_link(url.substr(mail.size()));
  }
  constexpr std::array<std::string_view, 2> schemes = {"https://", "http://"};
  for (const auto scheme : schemes) {
    if (starts_with_ignoring_case(url, scheme) && url.size() > scheme.size()) {
      return true;
    }
  }
  return false;
}

}  // namespace orrery::framework
