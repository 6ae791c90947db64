// Every reader of a file the shell keeps, met with the damage a real machine offers: a folder or
// a FIFO where the file belongs, a runaway size, nesting deep enough to exhaust a stack, an
// editor's Latin-1 byte, a symbolic link to nothing. Each must return in bounded time, say what
// it found, and keep the original (in place or moved aside), also across the write after it.
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "auth/identity.hpp"
#include "auth/quota_cache_file.hpp"
#include "platform/autostart.hpp"
#include "preferences/settings_load.hpp"
#include "preferences/settings_store.hpp"
#include "process_discovery/lock_files.hpp"
#include "quota/cache_file.hpp"
#include "support/log_capture.hpp"
#include "window_state.hpp"

namespace orrery {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ScopedEnv;
using test::TempDir;

enum class Damage { Folder, Fifo, TwoMebibytes, DeeplyNested, NotUtf8, DanglingLink };

std::string damage_name(Damage damage) {
  switch (damage) {
    case Damage::Folder:
      return "folder";
    case Damage::Fifo:
      return "fifo";
    case Damage::TwoMebibytes:
      return "2 MiB";
    case Damage::DeeplyNested:
      return "nested 100000 deep";
    case Damage::NotUtf8:
      return "not UTF-8";
    case Damage::DanglingLink:
      return "dangling symlink";
  }
  return "";
}

constexpr Damage all_damage[] = {Damage::Folder,       Damage::Fifo,    Damage::TwoMebibytes,
                                 Damage::DeeplyNested, Damage::NotUtf8, Damage::DanglingLink};

std::string nested_text() {
  return R"({"version":1,"login":"a","avatar_url":"b","pid":1,"port":1,"x":)" +
         std::string(100'000, '[') + std::string(100'000, ']') + "}";
}

std::string large_text() {
  return R"({"version":1,"pad":")" + std::string(2 * 1024 * 1024, 'x') + "\"}";
}

const std::string latin1_text = "{\"version\":1,\"general\":{\"theme\":\"caf\xE9\"}}";

// Puts the damage at `path`; what is there afterwards is checked by original_kept.
void make_damage(const fs::path& path, Damage damage) {
  fs::create_directories(path.parent_path());
  switch (damage) {
    case Damage::Folder:
      fs::create_directory(path);
      test::write_file(path / "inside", "kept");
      break;
    case Damage::Fifo:
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      break;
    case Damage::TwoMebibytes:
      test::write_file(path, large_text());
      break;
    case Damage::DeeplyNested:
      test::write_file(path, nested_text());
      break;
    case Damage::NotUtf8:
      test::write_file(path, latin1_text);
      break;
    case Damage::DanglingLink:
      fs::create_symlink(path.string() + ".gone", path);
      break;
  }
}

// Whether `path` holds what make_damage put at `original`.
bool is_original(const fs::path& path, const fs::path& original, Damage damage) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  switch (damage) {
    case Damage::Folder:
      return fs::is_directory(status) && test::read_file(path / "inside") == "kept";
    case Damage::Fifo:
      return fs::is_fifo(status);
    case Damage::TwoMebibytes:
      return fs::is_regular_file(status) && test::read_file(path) == large_text();
    case Damage::DeeplyNested:
      return fs::is_regular_file(status) && test::read_file(path) == nested_text();
    case Damage::NotUtf8:
      return fs::is_regular_file(status) && test::read_file(path) == latin1_text;
    case Damage::DanglingLink:
      return fs::is_symlink(status) &&
             fs::read_symlink(path, ec).string() == original.string() + ".gone";
  }
  return false;
}

// The original is where it was, or beside it under a name that starts with the file's own.
bool original_kept(const fs::path& path, Damage damage) {
  if (is_original(path, path, damage)) {
    return true;
  }
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(path.parent_path(), ec)) {
    const auto name = entry.path().filename().string();
    if (name != path.filename().string() && name.starts_with(path.filename().string()) &&
        is_original(entry.path(), path, damage)) {
      return true;
    }
  }
  return false;
}

// Runs `work` on a thread of its own and says whether it ended within `budget`. A reader stuck on
// a FIFO is released by a writer that opens and closes it, so the test itself ends.
bool finishes_within(const std::function<void()>& work, const fs::path& fifo,
                     std::chrono::milliseconds budget = 10s) {
  std::packaged_task<void()> task(work);
  auto done = task.get_future();
  std::thread runner(std::move(task));
  const bool in_time = done.wait_for(budget) == std::future_status::ready;
  if (!in_time) {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) {
      ::close(fd);
    }
  }
  runner.join();
  return in_time;
}

class FakeWindow : public GeometryWindow {
 public:
  Result<double> scale_factor() const override { return 1.0; }
  Result<framework::PhysicalPosition> outer_position() const override {
    return framework::PhysicalPosition{10, 20};
  }
  Result<framework::PhysicalSize> outer_size() const override {
    return framework::PhysicalSize{1000, 700};
  }
  Result<bool> is_full_screen() const override { return false; }
  Result<std::vector<framework::LogicalRect>> monitor_work_areas() const override {
    return std::vector<framework::LogicalRect>{{0, 0, 1920, 1080}};
  }
  Result<void> set_size(double, double) override { return {}; }
  Result<void> set_position(double, double) override { return {}; }
  Result<void> center() override { return {}; }
  Result<void> set_full_screen(bool) override { return {}; }
  Result<void> hide() override { return {}; }
};

struct Reader {
  std::string name;
  // Where the file lives under the home folder.
  fs::path relative;
  // Reads the file as the program does, then writes it where the program would; gives what it
  // reported besides the log (an error text), if anything.
  std::function<std::string(const fs::path& path)> read_then_write;
  // Whether the reader reports through the log (else through the returned text).
  bool logs = true;
};

std::vector<Reader> readers() {
  return {
      {"settings", ".orrery/settings.json",
       [](const fs::path& path) {
         auto loaded = preferences::load_settings_file(path);
         if (loaded.writable) {
           (void)preferences::write_settings_file(path, loaded.settings);
         }
         return std::string();
       }},
      {"window state", ".orrery/desktop-window-state.json",
       [](const fs::path&) {
         FakeWindow window;
         restore_window_state(window);
         save_window_state(window);
         return std::string();
       }},
      {"lock file", ".orrery/runtime/loom-4242.lock",
       [](const fs::path& path) {
         const auto found = process_discovery::read_lock_instances(
             path.parent_path(), std::chrono::system_clock::now());
         EXPECT_TRUE(found.empty());
         return std::string();
       }},
      {"identity cache", ".orrery/cache/identity.json",
       [](const fs::path&) {
         auto loaded = auth::load_identity_cache();
         std::string report = loaded ? std::string() : loaded.error();
         (void)auth::save_identity_cache({"octo", "https://a.example/o.png", std::nullopt, {}});
         return report;
       },
       false},
      {"quota cache", ".orrery/cache/quota.json",
       [](const fs::path&) {
         (void)auth::cached_tier();
         auto loaded = quota::load_quota_cache();
         std::string report = loaded ? std::string() : loaded.error();
         (void)quota::save_quota_cache(quota::QuotaCache{});
         return report;
       },
       false},
      {"autostart entry", ".config/autostart/com.quellcraft.desktop.desktop",
       [](const fs::path&) {
         const auto enabled = platform::autostart_enabled(
             {"com.quellcraft.desktop", "Zezud Loom", "/opt/zl/orrery-desktop", {}});
         return enabled && !*enabled ? std::string() : std::string("counted as an entry");
       },
       false},
  };
}

TEST(DamagedFiles, EveryReaderReturnsReportsAndKeepsTheOriginal) {
  for (const auto& reader : readers()) {
    for (const auto damage : all_damage) {
      SCOPED_TRACE(reader.name + ": " + damage_name(damage));
      TempDir home;
      const ScopedEnv home_env("HOME", home.path().string());
      const ScopedEnv profile("USERPROFILE", std::nullopt);
      const ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
      test::LogCapture log;
      const auto path = home.path() / reader.relative;
      make_damage(path, damage);

      std::string report;
      ASSERT_TRUE(finishes_within([&] { report = reader.read_then_write(path); }, path));

      EXPECT_TRUE(original_kept(path, damage));
      if (reader.logs) {
        EXPECT_NE(log.text().find(path.string()), std::string::npos) << log.text();
      } else if (reader.name == "autostart entry") {
        // The entry is not JSON: any regular file of its size is an entry.
        const bool regular_text = damage == Damage::DeeplyNested || damage == Damage::NotUtf8;
        EXPECT_EQ(report, regular_text ? "counted as an entry" : "");
      } else {
        EXPECT_NE(report.find(path.string()), std::string::npos) << report;
      }
    }
  }
}

}  // namespace
}  // namespace orrery
