/*
 * Runs git as a bounded child process and turns its output into valid UTF-8. run_git puts -C and
 * the folder before the caller's arguments and turns off prompting and paging through the
 * environment. It returns standard output only when git exits with 0. utf8_lossy keeps valid
 * sequences and swaps each maximal invalid prefix, as measured by valid_sequence, for one U+FFFD.
 * git_origin_url is run_git with trimming, and it treats empty output as a failure.
 */
#include "git.hpp"

#include "platform/bounded_run.hpp"
#include "platform/env.hpp"

namespace orrery {
namespace {

// U+FFFD encoded as UTF-8.
constexpr std::string_view replacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at `i`, or 0 with `bad` set to the length of the maximal
// invalid prefix (at least 1), which becomes one replacement character.
std::size_t valid_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  std::size_t need = 0;
  // These bounds apply only to the first continuation byte. They rule out overlong forms,
  // surrogates and values above U+10FFFF: after E0 it must be A0..BF, after ED 80..9F, after F0
  // 90..BF and after F4 80..8F.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (c < 0x80) {
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    lo = c == 0xE0 ? 0xA0 : 0x80;
    hi = c == 0xED ? 0x9F : 0xBF;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    lo = c == 0xF0 ? 0x90 : 0x80;
    hi = c == 0xF4 ? 0x8F : 0xBF;
  } else {
    // C0, C1, F5..FF and stray continuation bytes cannot start a sequence, so one byte is
    // replaced.
    bad = 1;
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    const std::size_t at = i + k;
    const unsigned char low = k == 1 ? lo : 0x80;
    const unsigned char high = k == 1 ? hi : 0xBF;
    // Example: with E2 82 41, k=1 passes but k=2 fails on 41, so bad becomes 2. E2 82 turn into
    // one U+FFFD, and 41 is then read as ASCII. A sequence cut off at the end fails the same way.
    if (at >= s.size() || byte(at) < low || byte(at) > high) {
      bad = k;
      return 0;
    }
  }
  return need + 1;
}

std::string trim(std::string_view text) {
  constexpr std::string_view space = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(space);
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace

std::string utf8_lossy(std::string bytes) {
  // Fast path: valid input is returned as it is.
  if (platform::is_valid_utf8(bytes)) {
    return bytes;
  }
  std::string out;
  out.reserve(bytes.size() + 8);
  const std::string_view s(bytes);
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t bad = 0;
    const std::size_t len = valid_sequence(s, i, bad);
    if (len > 0) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out.append(replacement);
      i += bad;
    }
  }
  return out;
}

std::optional<std::string> run_git(const std::filesystem::path& folder,
                                   const std::vector<std::string>& args,
                                   std::chrono::milliseconds budget) {
  // -C comes first so that the caller's arguments run in that folder.
  platform::BoundedRun run{
      .program = "git",
      .args = {"-C", folder.string()},
      .extra_env = {{"GIT_TERMINAL_PROMPT", "0"}, {"GIT_PAGER", "cat"}},
      .budget = budget,
      .poll_interval = git_poll_interval,
  };
  run.args.insert(run.args.end(), args.begin(), args.end());
  auto output = platform::run_bounded(run);
  // A failure to start, a timeout and a nonzero exit all give nothing, and callers cannot tell
  // them apart.
  if (!output || output->exit_code != 0) {
    return std::nullopt;
  }
  return utf8_lossy(std::move(output->stdout_bytes));
}

std::optional<std::string> git_origin_url(const std::filesystem::path& folder) {
  auto output = run_git(folder, {"remote", "get-url", "origin"});
  if (!output) {
    return std::nullopt;
  }
  // Trimming removes the newline git prints after the address.
  auto url = trim(*output);
  if (url.empty()) {
    return std::nullopt;
  }
  return url;
}

}  // namespace orrery
