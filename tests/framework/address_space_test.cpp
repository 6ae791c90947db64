#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "framework/app.hpp"
#include "framework/plugins/file_log.hpp"
#include "platform/process_limits.hpp"
#include "support/test_support.hpp"

namespace orrery::framework {
namespace {

using namespace std::chrono_literals;

struct Ended {
  int status = -1;
  std::string stderr_text;
};

// Runs `body` in a child process whose address space is limited to `limit` bytes, with its
// standard error captured. The limit is set after the child exists, so that only what `body`
// does is held to it.
template <class F>
Ended run_limited(rlim_t limit, F body) {
  int pipe_fds[2];
  EXPECT_EQ(::pipe(pipe_fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], 2);
    ::close(pipe_fds[0]);
    const rlimit lowered{limit, RLIM_INFINITY};
    ::setrlimit(RLIMIT_AS, &lowered);
    body();
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  Ended ended;
  char buffer[1024];
  ssize_t n = 0;
  while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) {
    ended.stderr_text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ended.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return ended;
}

TEST(AddressSpace, ALimitBelowWhatTheWebEngineNeedsIsRefusedWithWhatItNeeds) {
  const auto refused = run_limited(4ULL << 30, [] {
    const auto room = platform::check_address_space(8ULL << 30);
    std::fprintf(stderr, "%s", room ? "enough" : room.error().c_str());
  });
  EXPECT_EQ(refused.status, 0);
  EXPECT_EQ(refused.stderr_text,
            "the address-space limit (ulimit -v) is 4194304 KiB; the web engine needs at least "
            "8 GiB (8388608 KiB) of address space. Raise the limit, e.g. with \"ulimit -v "
            "unlimited\", and start again");

  const auto enough = run_limited(RLIM_INFINITY, [] {
    const auto room = platform::check_address_space(8ULL << 30);
    std::fprintf(stderr, "%s", room ? "enough" : room.error().c_str());
  });
  EXPECT_EQ(enough.stderr_text, "enough");
}

// The start itself: the log is open and the reason is in it and on standard error before any
// window system or web engine is touched, and the process ends with a failure status.
TEST(AddressSpace, AStartUnderATooSmallLimitSaysWhyAndFails) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's own mappings fail under the limit; the real-window tests run the release
  // program under it instead.
  GTEST_SKIP() << "AddressSanitizer cannot run under an address-space limit";
#endif
  test::TempDir logs;
  const auto ended = run_limited(4ULL << 30, [&logs] {
    AppBuilder builder;
    builder.plugin(plugins::file_log({logs.path()}, "orrery"));
    auto app = builder.build({"prog"});
    std::fprintf(stderr, "build returned");
  });
  EXPECT_EQ(ended.status, 101) << ended.stderr_text;
  const std::string said =
      "the address-space limit (ulimit -v) is 4194304 KiB; the web engine needs at least 8 GiB";
  EXPECT_NE(ended.stderr_text.find(said), std::string::npos) << ended.stderr_text;
  EXPECT_NE(test::read_file(logs.path() / "orrery.log").find("][ERROR] " + said),
            std::string::npos);
}

}  // namespace
}  // namespace orrery::framework
