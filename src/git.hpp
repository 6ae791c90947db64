#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orrery {

// Git gets this long before it is killed; its end is polled at this interval.
inline constexpr std::chrono::milliseconds git_budget{5000};
inline constexpr std::chrono::milliseconds git_poll_interval{20};

// Runs `git -C <folder> <args...>` with prompting and paging off and gives its standard output
// (invalid UTF-8 replaced) when git exits with 0 within the budget; nothing on any failure.
// Blocks the calling thread: never call it on the main thread.
std::optional<std::string> run_git(const std::filesystem::path& folder,
                                   const std::vector<std::string>& args,
                                   std::chrono::milliseconds budget = git_budget);

// The address of the remote "origin", trimmed; nothing when git fails or prints nothing.
std::optional<std::string> git_origin_url(const std::filesystem::path& folder);

// Decodes bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string bytes);

}  // namespace orrery
