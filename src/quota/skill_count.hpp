#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace orrery::quota {

// Folders from this depth below a walked root on are not listed.
inline constexpr int max_skill_depth = 4;

// The key of a skill from its SKILL.md text: "name@version", "name@?" without a version, the
// folder's name with "@?" without front matter; nothing when the front matter names no skill.
std::optional<std::string> skill_key(std::string_view skill_md, std::string_view folder_name);

// Adds the key of every skill folder below `folder` (down to max_skill_depth listings) to
// `keys`. Unreadable folders and files are passed over.
void count_skill_dir(const std::filesystem::path& folder, int depth, std::set<std::string>& keys);

// Where local skills are looked for: the personal folders under HOME, then each project root
// and its .claude/skills.
std::vector<std::filesystem::path> skill_roots(const std::vector<std::filesystem::path>& projects);

// The number of distinct skills found under the roots.
std::int64_t count_local_skills(const std::vector<std::filesystem::path>& projects);

}  // namespace orrery::quota
