#include "framework/plugins/file_log.hpp"

#include "logging.hpp"

namespace orrery::framework::plugins {

Plugin file_log(std::filesystem::path dir, std::string stem) {
  return Plugin{
      .name = "log",
      .init = [dir = std::move(dir), stem = std::move(stem)](const AppHandle&) -> Result<void> {
        auto sink = logging::FileSink::open(dir, stem);
        if (!sink) {
          return fail(sink.error());
        }
        logging::install_sink(std::move(*sink));
        return {};
      },
      .on_exit = {},
      .commands = {},
  };
}

}  // namespace orrery::framework::plugins
