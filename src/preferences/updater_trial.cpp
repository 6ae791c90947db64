#include "preferences/updater_trial.hpp"

#include <fmt/format.h>

#include "common/http_client.hpp"
#include "platform/program_file.hpp"
#include "version_mode.hpp"

namespace orrery::preferences {
namespace {

// What the program printed, fit for a message whatever it was.
std::string shown_output(std::string_view text, std::size_t limit = 120) {
  if (text.ends_with('\n')) {
    text.remove_suffix(1);
  }
  return http::printable_excerpt(text, limit);
}

// The loader's or the program's first line on its error stream says what it lacked; the loader
// names the file first, so there is room for the reason after it.
std::string first_line(std::string_view text) {
  return shown_output(text.substr(0, text.find('\n')), 300);
}

}  // namespace

Result<void> check_program_answers(const std::filesystem::path& program, std::string_view offered,
                                   std::chrono::milliseconds budget) {
  auto ran = platform::run_program_alone(
      platform::LoneRun{.program = program, .args = {"--version"}, .budget = budget});
  if (!ran) {
    return fail(ran.error());
  }
  if (ran->signal) {
    return fail("it ended by signal " + platform::signal_text(*ran->signal));
  }
  if (*ran->exit_code != 0) {
    const std::string said = first_line(ran->err);
    return fail(said.empty()
                    ? fmt::format("it ended with exit code {}", *ran->exit_code)
                    : fmt::format("it ended with exit code {}: {}", *ran->exit_code, said));
  }
  const std::string expected = version_line(offered);
  if (ran->out != expected && ran->out != expected + "\n") {
    const std::string said = shown_output(ran->out);
    return fail(said.empty() ? fmt::format("it printed no version, not `{}`", expected)
                             : fmt::format("it printed `{}`, not `{}`", said, expected));
  }
  return {};
}

}  // namespace orrery::preferences
