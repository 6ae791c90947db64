#include "framework/plugins/file_log.hpp"

#include <cstdio>

#include "logging.hpp"

namespace orrery::framework::plugins {
namespace {

// Without any log file, standard error is the only place left to say why.
void report(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
}

}  // namespace

Plugin file_log(std::vector<std::filesystem::path> dirs, std::string stem) {
  return Plugin{
      .name = "log",
      .init = {},
      .on_exit = {},
      .commands = {},
      .init_before_display = [dirs = std::move(dirs),
                              stem = std::move(stem)](const AppHandle&) -> Result<void> {
        // Another user's folder or a full disk must not keep the program from starting.
        auto opened = logging::open_first_usable(dirs, stem);
        if (!opened) {
          report("log: " + opened.error() + "; running without a log file");
          return {};
        }
        const auto path = opened->sink->path();
        logging::install_sink(std::move(opened->sink));
        // Said once on standard error, where someone looking for the missing log may see it,
        // and once in the log that is used.
        for (const auto& reason : opened->skipped) {
          report("log: " + reason + "; logging to " + path.string());
          logging::warn(logging::target::root, "log: {}; logging to {}", reason, path.string());
        }
        return {};
      },
  };
}

}  // namespace orrery::framework::plugins
