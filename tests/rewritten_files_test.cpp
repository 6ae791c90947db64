// Every file the shell rewrites, against what users and machines put in its way: links into a
// dotfiles folder, files and folders made read-only, a full disk.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "auth/identity.hpp"
#include "framework/tasks.hpp"
#include "platform/durable_file.hpp"
#include "platform/env.hpp"
#include "preferences/settings_store.hpp"
#include "quota/cache_file.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"
#include "window_state.hpp"

namespace orrery {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_file;
using test::ScopedEnv;
using test::TempDir;
using test::wait_until;

// Only its size is read; everything else fails, which the saver tolerates.
class SizedWindow : public GeometryWindow {
 public:
  // Only the width changes between versions; every other answer is fixed, and the setters report
  // success without doing anything.
  explicit SizedWindow(int width) : m_width(width) {}
  Result<double> scale_factor() const override { return 1.0; }
  Result<framework::PhysicalPosition> outer_position() const override {
    return framework::PhysicalPosition{10, 20};
  }
  // A width of 500 for version 1 and 1000 for version 2 makes the two saved files differ.
  Result<framework::PhysicalSize> outer_size() const override {
    return framework::PhysicalSize{m_width, 700};
  }
  Result<bool> is_full_screen() const override { return false; }
  Result<std::vector<framework::LogicalRect>> monitor_work_areas() const override {
    return std::vector<framework::LogicalRect>{};
  }
  Result<void> set_size(double, double) override { return {}; }
  Result<void> set_position(double, double) override { return {}; }
  Result<void> center() override { return {}; }
  Result<void> set_full_screen(bool) override { return {}; }
  Result<void> hide() override { return {}; }

 private:
  int m_width;
};

// Writes version `v` of the file the way the shell does; gives the failure it reported.
using Writer = std::function<std::optional<std::string>(int v, const test::LogCapture& log)>;

// One rewritten file: a name for traces, its path under HOME, and its writer.
struct RewrittenFile {
  std::string name;
  fs::path relative;  // under HOME
  Writer write;
};

// The defaults name a folder in HOME; these are the same in every home.
preferences::Settings fixed_settings() {
  // With the folder pinned, the plain versions written in one temporary home have the same bytes
  // as writes in another.
  auto settings = preferences::default_settings();
  settings.general.default_project_folder = "/projects";
  return settings;
}

// Creates a store, sets general.theme to light or dark so the two versions differ, then waits
// until the store has either reported or caught up.
std::optional<std::string> write_settings(int v, const test::LogCapture&) {
  // The report callback and the waiting loop share reported and told, so both touch them only
  // under this lock.
  std::mutex lock;
  std::optional<std::string> reported;
  bool told = false;
  // The 1 ms debounce lets the save follow the setting change almost at once.
  const auto store = preferences::SettingsStore::create(
      fixed_settings(), framework::tasks().executor(),
      {.path = fs::path(*platform::home_env()) / ".orrery" / "settings.json",
       .debounce = 1ms,
       .report = [&](const std::optional<std::string>& error) {
         const std::lock_guard guard(lock);
         reported = error;
         told = true;
       }});
  const auto set = framework::tasks().block_on(
      store->set_setting_path("general.theme", v == 1 ? "light" : "dark"));
  EXPECT_TRUE(set.ok());
  // written() equal to generation() means the debounced save has finished. A report without an
  // error also sets told, so success ends the wait as well.
  EXPECT_TRUE(wait_until([&] {
    const std::lock_guard guard(lock);
    return told || store->written() == store->generation();
  }));
  // Read under the lock, since a late report could still be assigning.
  const std::lock_guard guard(lock);
  return reported;
}

// save_window_state returns nothing, so a failure is detected in the captured log, and the log's
// whole text becomes the reported failure.
std::optional<std::string> write_window_state(int v, const test::LogCapture& log) {
  save_window_state(SizedWindow(v == 1 ? 500 : 1000));
  if (log.contains("window state: cannot write")) {
    return log.text();
  }
  return std::nullopt;
}

// Only the login differs between versions; a failed save gives its error text.
std::optional<std::string> write_identity(int v, const test::LogCapture&) {
  const auto saved = auth::save_identity_cache({v == 1 ? "old-login" : "new-login", "", {}, {}});
  return saved ? std::nullopt : std::optional(saved.error());
}

// The versions differ in local_at_sync and in clock_skew_ms, which is set to 1 or 2.
std::optional<std::string> write_quota(int v, const test::LogCapture&) {
  quota::QuotaCache cache;
  cache.local_at_sync = v == 1 ? "2026-01-01T00:00:00.000Z" : "2026-02-02T00:00:00.000Z";
  cache.clock_skew_ms = v;
  const auto saved = quota::save_quota_cache(cache);
  return saved ? std::nullopt : std::optional(saved.error());
}

// Each of these is written behind every obstacle by the test at the end.
const RewrittenFile files[] = {
    {"settings", ".orrery/settings.json", write_settings},
    {"window state", ".orrery/desktop-window-state.json", write_window_state},
    {"identity cache", ".orrery/cache/identity.json", write_identity},
    {"quota cache", ".orrery/cache/quota.json", write_quota},
};

// Names in `folder` a write may leave behind by mistake.
std::vector<std::string> leftovers(const fs::path& folder) {
  // A name ending in .tmp, or holding .corrupt anywhere, counts as a leftover.
  std::vector<std::string> found;
  std::error_code ec;
  // The error_code overload makes a missing or unreadable folder give an empty list rather than
  // throw.
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const auto name = entry.path().filename().string();
    if (name.ends_with(".tmp") || name.find(".corrupt") != std::string::npos) {
      found.push_back(name);
    }
  }
  return found;
}

// Only the permission bits are kept, so file-type bits never enter the comparisons; a failed stat
// gives 0.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// Either the new text lands in the link's target with the link kept, or the old text stays and a
// failure is reported.
enum class Expect { written_through_link, kept_and_reported };

struct Obstacle {
  std::string name;
  Expect expect;
  // What the reported failure says.
  std::string says;
  // Puts the file with `old_text` in place behind the obstacle; gives the file that holds the
  // text (the link's target for a link).
  std::function<fs::path(const fs::path& home, const fs::path& file, const std::string& old_text)>
      prepare;
  // When set, the write runs under a ScopedWriteFault failing this step with `fault`. When empty,
  // the write meets only what prepare laid out.
  std::optional<platform::WriteStep> fault_step = {};
  std::errc fault = {};
};

// Creates the parent folders, writes the text and sets the mode, 0644 unless given.
fs::path plain(const fs::path& file, const std::string& text, mode_t mode = 0644) {
  fs::create_directories(file.parent_path());
  test::write_file(file, text);
  ::chmod(file.c_str(), mode);
  return file;
}

// The dotfiles copy the link leads to, as a stow-like tool lays it out.
fs::path dotfile(const fs::path& home, const fs::path& file, const std::string& text) {
  // The target lies outside the folder holding the link, in HOME/dotfiles/orrery under the file's
  // own name.
  return plain(home / "dotfiles" / "orrery" / file.filename(), text);
}

// Built for each file; the geteuid checks decide which faults and entries apply to the running
// user.
std::vector<Obstacle> obstacles() {
  std::vector<Obstacle> list = {
      {"a relative link", Expect::written_through_link, "",
       [](const fs::path& home, const fs::path& file, const std::string& text) {
         const auto target = dotfile(home, file, text);
         fs::create_directories(file.parent_path());
         // The link text is relative to the link's own folder, so the write must resolve it from
         // there.
         fs::create_symlink(fs::relative(target, file.parent_path()), file);
         return target;
       }},
      {"an absolute link", Expect::written_through_link, "",
       [](const fs::path& home, const fs::path& file, const std::string& text) {
         const auto target = dotfile(home, file, text);
         fs::create_directories(file.parent_path());
         fs::create_symlink(target, file);
         return target;
       }},
      {"a read-only file", Expect::kept_and_reported, "read-only",
       [](const fs::path&, const fs::path& file, const std::string& text) {
         return plain(file, text, 0444);
       }},
      {"a link to a read-only file", Expect::kept_and_reported, "read-only",
       [](const fs::path& home, const fs::path& file, const std::string& text) {
         const auto target = dotfile(home, file, text);
         ::chmod(target.c_str(), 0444);
         fs::create_directories(file.parent_path());
         fs::create_symlink(target, file);
         return target;
       }},
      // What a user who may not write the folder gets; root is let through by the kernel.
      {"a read-only folder", Expect::kept_and_reported, "Permission denied",
       [](const fs::path&, const fs::path& file, const std::string& text) {
         // The file itself stays 0644; the 0555 folder blocks creating a new file beside it. Under
         // root the fault at create_temp gives the same permission_denied.
         plain(file, text);
         ::chmod(file.parent_path().c_str(), 0555);
         return file;
       },
       ::geteuid() == 0 ? std::optional(platform::WriteStep::create_temp) : std::nullopt,
       std::errc::permission_denied},
      {"a full disk", Expect::kept_and_reported, "No space left on device",
       [](const fs::path&, const fs::path& file, const std::string& text) {
         // An ordinary file; the full disk comes from a fault at the moment the text is written.
         return plain(file, text);
       },
       platform::WriteStep::write_text, std::errc::no_space_on_device},
  };
  // Changing a file's owner needs root, so this case exists only when running as root.
  if (::geteuid() == 0) {
    list.push_back({"a link to another user's file", Expect::kept_and_reported,
                    "another user's file",
                    [](const fs::path& home, const fs::path& file, const std::string& text) {
                      const auto target = dotfile(home, file, text);
                      EXPECT_EQ(::chown(target.c_str(), 65534, 65534), 0);
                      fs::create_directories(file.parent_path());
                      fs::create_symlink(target, file);
                      return target;
                    }});
  }
  return list;
}

// The bytes each version of `file` has when nothing stands in the way.
std::pair<std::string, std::string> plain_versions(const RewrittenFile& file) {
  // Each version is written into a fresh HOME with nothing in the way; obstacle cases compare
  // against these bytes.
  const TempDir home;
  const ScopedEnv env("HOME", home.path().string());
  const test::LogCapture log;
  EXPECT_EQ(file.write(1, log), std::nullopt);
  auto first = read_file(home.path() / file.relative);
  EXPECT_EQ(file.write(2, log), std::nullopt);
  auto second = read_file(home.path() / file.relative);
  // If the versions were equal, a kept old file could not be told apart from a written new one.
  EXPECT_NE(first, second);
  // A clean write leaves no temporary or corrupt copy beside the file.
  EXPECT_TRUE(leftovers((home.path() / file.relative).parent_path()).empty());
  return {std::move(first), std::move(second)};
}

TEST(RewrittenFiles, LinksAreWrittenThroughAndWhatCannotBeWrittenIsKeptAndReported) {
  for (const auto& file : files) {
    // Each obstacle starts with version 1 in place and then writes version 2.
    const auto [old_text, new_text] = plain_versions(file);
    for (const auto& obstacle : obstacles()) {
      SCOPED_TRACE(file.name + " behind " + obstacle.name);
      const TempDir home;
      const ScopedEnv env("HOME", home.path().string());
      const test::LogCapture log;
      const auto path = home.path() / file.relative;
      // holder is the file that really holds the text, which is the target when there is a link.
      const auto holder = obstacle.prepare(home.path(), path, old_text);
      // Link text and permission bits are taken before the write, so it can be checked that the
      // write left both unchanged.
      const auto link = fs::is_symlink(path) ? std::optional(fs::read_symlink(path)) : std::nullopt;
      const auto mode = mode_of(holder);

      std::optional<std::string> reported;
      // The fault covers only the block holding this one write.
      if (obstacle.fault_step) {
        const platform::ScopedWriteFault fault(*obstacle.fault_step, obstacle.fault);
        reported = file.write(2, log);
      } else {
        reported = file.write(2, log);
      }

      // Through a link the write must land in the target, leaving the link itself in place with
      // the same text.
      if (obstacle.expect == Expect::written_through_link) {
        EXPECT_EQ(reported, std::nullopt);
        ASSERT_TRUE(fs::is_symlink(path));
        EXPECT_EQ(fs::read_symlink(path), *link);
        EXPECT_EQ(read_file(holder), new_text);
      } else {
        // The failure must name its cause, the old bytes must remain, and a link must stay a link
        // just as a plain file stays plain.
        ASSERT_TRUE(reported.has_value());
        EXPECT_NE(reported->find(obstacle.says), std::string::npos) << *reported;
        EXPECT_EQ(read_file(holder), old_text);
        EXPECT_EQ(link.has_value(), fs::is_symlink(path));
      }
      // Whatever the outcome, the file's permission bits are unchanged.
      EXPECT_EQ(mode_of(holder), mode);
      ::chmod(path.parent_path().c_str(), 0755);
      // The folder was set back to 0755 just before, so it can be listed even after the read-only
      // folder case. Neither the link's folder nor the target's may hold leftovers.
      EXPECT_TRUE(leftovers(path.parent_path()).empty());
      EXPECT_TRUE(leftovers(holder.parent_path()).empty());
    }
  }
}

}  // namespace
}  // namespace orrery
