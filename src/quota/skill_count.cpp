/*
 * Counts distinct local skills. It walks the skill roots for folders that hold a SKILL.md, keys
 * each skill by the name and version in its front matter, and collects the keys in a set, so a
 * skill found twice counts once. skill_roots names where to look. count_local_skills walks each
 * existing root with count_skill_dir, which recurses into every subfolder down to a depth limit
 * and uses skill_key to read the front matter. Listings and files that fail to read are passed
 * over.
 */
#include "quota/skill_count.hpp"

#include <fstream>
#include <sstream>

#include "common/utf8.hpp"
#include "platform/env.hpp"
#include "platform/read_file.hpp"

namespace orrery::quota {
namespace {

namespace fs = std::filesystem;

std::string_view trim(std::string_view text) {
  return trim_unicode_white_space(text);
}

std::string_view trim_char(std::string_view text, char c) {
  while (!text.empty() && text.front() == c) {
    text.remove_prefix(1);
  }
  while (!text.empty() && text.back() == c) {
    text.remove_suffix(1);
  }
  return text;
}

// Whitespace is trimmed first, then double quotes, then single quotes. `  "'x'" ` gives x, but `"
// a "` keeps its inner spaces as ` a `.
std::string field_value(std::string_view rest) {
  return std::string(trim_char(trim_char(trim(rest), '"'), '\''));
}

std::vector<std::string_view> trimmed_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // The loop runs while start <= size, so an empty text gives one empty line and "a\n" gives "a"
  // and "".
  while (start <= text.size()) {
    const auto end = text.find('\n', start);
    auto line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Handles CRLF endings before trimming.
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    lines.push_back(trim(line));
    if (end == std::string_view::npos) {
      break;
    }
    start = end + 1;
  }
  return lines;
}

// A skill's text is the user's own and may be long; the cap only keeps a runaway file out.
constexpr std::uint64_t skill_file_cap = 64ULL * 1024 * 1024;

std::optional<std::string> read_utf8(const fs::path& path) {
  // Read by the one rule: a FIFO named like a skill file never stalls the count.
  auto read = platform::read_file_checked(path, skill_file_cap);
  // A read with any outcome other than Read, or text that is not valid UTF-8, counts as no skill.
  if (read.outcome != platform::ReadOutcome::Read || !platform::is_valid_utf8(read.text)) {
    return std::nullopt;
  }
  return std::move(read.text);
}

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

}  // namespace

std::optional<std::string> skill_key(std::string_view skill_md, std::string_view folder_name) {
  const auto lines = trimmed_lines(skill_md);
  // Front matter exists only when the first trimmed line is exactly "---".
  if (lines.empty() || lines.front() != "---") {
    if (!platform::is_valid_utf8(folder_name)) {
      return std::nullopt;
    }
    return std::string(folder_name) + "@?";
  }
  std::optional<std::string> name;
  std::optional<std::string> version;
  // The front matter ends at the next "---" or at the end of the text, and a later name: or
  // version: line overwrites an earlier one. For example, "---\nname: a\nversion: 1\n---" gives
  // "a@1". An empty name still counts and gives "@?".
  for (std::size_t i = 1; i < lines.size() && lines[i] != "---"; ++i) {
    const auto line = lines[i];
    if (line.starts_with("name:")) {
      name = field_value(line.substr(5));
    } else if (line.starts_with("version:")) {
      version = field_value(line.substr(8));
    }
  }
  if (!name) {
    return std::nullopt;
  }
  return *name + "@" + version.value_or("?");
}

void count_skill_dir(const fs::path& folder, int depth, std::set<std::string>& keys) {
  // The root is depth 0, so folders at depths 0 through 4 are listed.
  if (depth > max_skill_depth) {
    return;
  }
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    return;
  }
  // An iteration error stops this folder's listing, but keys already found are kept.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) {
      return;
    }
    const auto path = it->path();
    // is_directory follows symbolic links, so linked folders are walked too.
    if (!is_folder(path)) {
      continue;
    }
    const auto skill_md = path / "SKILL.md";
    std::error_code file_ec;
    if (fs::is_regular_file(skill_md, file_ec)) {
      if (const auto text = read_utf8(skill_md)) {
        if (auto key = skill_key(*text, path.filename().native())) {
          keys.insert(std::move(*key));
        }
      }
    }
    // Every folder is descended into, skill folders included, so nested skills count. A project's
    // .claude/skills is reached both from the project root and as a root of its own, and the set
    // merges the repeats.
    count_skill_dir(path, depth + 1, keys);
  }
}

std::vector<fs::path> skill_roots(const std::vector<fs::path>& projects) {
  std::vector<fs::path> roots;
  // Without a usable HOME, only the project roots are walked.
  if (const auto home = platform::home_env(); home && platform::is_valid_utf8(*home)) {
    roots.push_back(fs::path(*home) / ".claude" / "skills");
    roots.push_back(fs::path(*home) / ".claude" / "agents" / "skills");
  }
  for (const auto& project : projects) {
    roots.push_back(project);
    roots.push_back(project / ".claude" / "skills");
  }
  return roots;
}

std::int64_t count_local_skills(const std::vector<fs::path>& projects) {
  std::set<std::string> keys;
  for (const auto& root : skill_roots(projects)) {
    if (is_folder(root)) {
      count_skill_dir(root, 0, keys);
    }
  }
  return static_cast<std::int64_t>(keys.size());
}

}  // namespace orrery::quota
