#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orrery::platform {

std::optional<std::string> get_env(const char* name);

// Removes `name` from the environment. Only while the process has a single thread: another
// thread's read of the environment would race with it.
void unset_env(const char* name);

// HOME as every home-folder file uses it: an empty value counts as unset, since it would put the
// files in whatever folder the program was started from.
std::optional<std::string> home_env();
bool is_valid_utf8(std::string_view text) noexcept;

// $TMPDIR when set and absolute, else /tmp. Shared between users: see ensure_private_dir.
std::filesystem::path temp_dir();

// The numeric id of the user this process runs as, for names in shared folders.
unsigned long user_id();

// The text of the current errno.
std::string errno_text();
std::string errno_text(int code);

}  // namespace orrery::platform
