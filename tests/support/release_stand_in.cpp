// A small stand-in for a downloaded release in the updater's tests. What it does when run is set
// in a copy by rewriting its record, the way a release step stamps a build: the first line is
// the behaviour, the rest the text it prints.
//   answer  prints the text and ends with 0
//   alone   the same, but only when started with nothing of its parent (environment, input,
//           working folder, descriptors); else it says what it got
//   linger  answers, leaving behind a child that keeps the output open
//   hang    never ends
//   exit N  prints the text on its error stream and ends with N

#include <dirent.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

extern "C" {
extern char** environ;
[[gnu::used]] char release_stand_in_record[512] =
    "\001release-stand-in/1\nanswer\norrery-desktop 0.0.0";
}

namespace {

// What in its start shows the parent's hand; empty when there is nothing.
std::string inherited() {
  if (environ != nullptr && environ[0] != nullptr) {
    return std::string("environment ") + environ[0];
  }
  char cwd[4096] = {};
  if (::getcwd(cwd, sizeof cwd) == nullptr || std::string_view(cwd) != "/") {
    return std::string("working folder ") + cwd;
  }
  pollfd input{STDIN_FILENO, POLLIN, 0};
  char byte = 0;
  if (::poll(&input, 1, 0) != 1 || ::read(STDIN_FILENO, &byte, 1) != 0) {
    return "an input that is not empty";
  }
  DIR* fds = ::opendir("/proc/self/fd");
  std::string extra;
  while (const dirent* entry = fds == nullptr ? nullptr : ::readdir(fds)) {
    const int fd = std::atoi(entry->d_name);
    if (entry->d_name[0] != '.' && fd > STDERR_FILENO && fd != ::dirfd(fds)) {
      extra += std::string(" ") + entry->d_name;
    }
  }
  if (fds != nullptr) {
    ::closedir(fds);
  }
  return extra.empty() ? "" : "descriptors" + extra;
}

}  // namespace

int main() {
  const std::string_view record(release_stand_in_record);
  std::string_view rest = record.substr(record.find('\n') + 1);
  const std::string_view mode = rest.substr(0, rest.find('\n'));
  const std::string text(rest.substr(std::min(rest.size(), mode.size() + 1)));
  if (mode == "hang") {
    for (;;) {
      ::pause();
    }
  }
  if (mode.starts_with("exit ")) {
    std::fprintf(stderr, "%s\n", text.c_str());
    return std::atoi(std::string(mode.substr(5)).c_str());
  }
  if (mode == "alone") {
    if (const auto got = inherited(); !got.empty()) {
      std::printf("started with %s\n", got.c_str());
      return 0;
    }
  }
  if (mode == "linger" && ::fork() == 0) {
    ::sleep(600);
    return 0;
  }
  std::printf("%s\n", text.c_str());
  return 0;
}
