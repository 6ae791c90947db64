#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace orrery::test {

// A `sleep` in a session of its own whose starter has ended, so that it came to this process as
// its reaper; started with `environment`, its pid travels through a pipe. 0 when it could not be.
inline std::uint32_t left_behind(const std::vector<std::string>& environment) {
  // Made before the fork: the child of a process with threads may only exec.
  std::vector<char*> envp;
  for (const auto& entry : environment) {
    envp.push_back(const_cast<char*>(entry.c_str()));
  }
  envp.push_back(nullptr);
  char name[] = "sleep";
  char seconds[] = "30";
  char* const argv[] = {name, seconds, nullptr};
  int channel[2];
  if (::pipe(channel) != 0) {
    return 0;
  }
  const pid_t middle = ::fork();
  if (middle == 0) {
    const pid_t orphan = ::fork();
    if (orphan == 0) {
      ::setsid();
      ::execve("/bin/sleep", argv, envp.data());
      ::_exit(127);
    }
    (void)!::write(channel[1], &orphan, sizeof orphan);
    ::_exit(0);
  }
  ::close(channel[1]);
  pid_t orphan = 0;
  (void)!::read(channel[0], &orphan, sizeof orphan);
  ::close(channel[0]);
  ::waitpid(middle, nullptr, 0);
  return static_cast<std::uint32_t>(orphan);
}

}  // namespace orrery::test
