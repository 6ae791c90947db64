// Stops one process with the shell's process control and prints the outcome, for tests that run
// it as a user who may not signal that process: "stopped", or the error.

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "framework/tasks.hpp"
#include "platform/process.hpp"
#include "sidecar/process_control.hpp"

namespace {

orrery::framework::Task<std::optional<orrery::Result<void>>> stop(
    std::uint32_t pid, orrery::platform::ProcessIdentity seen, std::chrono::milliseconds grace) {
  co_return co_await orrery::sidecar::stop_process(pid, std::move(seen), grace);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: stop-probe PID GRACE_MS\n");
    return 2;
  }
  const auto pid = static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10));
  const auto grace = std::chrono::milliseconds(std::strtol(argv[2], nullptr, 10));
  auto seen = orrery::platform::process_identity(pid);
  if (!seen) {
    std::printf("no such process\n");
    return 1;
  }
  const auto outcome = orrery::framework::tasks().block_on(stop(pid, std::move(*seen), grace));
  std::printf("%s\n", *outcome ? "stopped" : outcome->error().c_str());
  std::fflush(stdout);
  std::_Exit(0);
}
