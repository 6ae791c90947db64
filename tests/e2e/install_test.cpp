// The program installed into a prefix, as `cmake --install` lays it out, and started from there:
// launcher entry, icons, the runtime found relative to the executable, and orrery: links opened
// through the desktop's own tools.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include <nlohmann/json.hpp>

#include "support/app_under_test.hpp"
#include "support/desktop_probe.hpp"
#include "support/test_support.hpp"

namespace orrery::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* identifier = "com.quellcraft.desktop";

// The keys of a desktop entry's main group.
std::map<std::string, std::string> entry_keys(const fs::path& entry) {
  std::map<std::string, std::string> keys;
  std::istringstream lines(read_file(entry));
  std::string line;
  while (std::getline(lines, line)) {
    const auto eq = line.find('=');
    if (eq != std::string::npos && line.front() != '#') {
      keys.emplace(line.substr(0, eq), line.substr(eq + 1));
    }
  }
  return keys;
}

// Width and height from a PNG's header.
std::pair<std::uint32_t, std::uint32_t> png_size(const fs::path& file) {
  const auto bytes = read_file(file);
  if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0) {
    return {0, 0};
  }
  const auto big_endian = [&](std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    }
    return value;
  };
  return {big_endian(16), big_endian(20)};
}

bool is_executable(const fs::path& file) {
  return ::access(file.c_str(), X_OK) == 0 && fs::is_regular_file(file);
}

class InstalledApp : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto installed = run_command(
        {"cmake", "--install", binary_dir().string(), "--prefix", prefix.path().string()}, {},
        100s);
    ASSERT_EQ(installed.code, 0) << installed.output;
  }

  fs::path program() const { return prefix.path() / "bin" / "orrery-desktop"; }
  fs::path applications() const { return prefix.path() / "share" / "applications"; }
  fs::path entry() const { return applications() / (std::string(identifier) + ".desktop"); }

  // The desktop as a user with this prefix as ~/.local has it: the entry registered as the
  // handler of orrery: links, the prefix's programs on PATH, no desktop environment.
  std::map<std::string, std::string> desktop_env(const fs::path& config_home) const {
    return {
        {"XDG_DATA_HOME", (prefix.path() / "share").string()},
        {"XDG_CONFIG_HOME", config_home.string()},
        {"PATH", (prefix.path() / "bin").string() + ":" + std::getenv("PATH")},
        {"XDG_CURRENT_DESKTOP", ""},
        {"DESKTOP_SESSION", ""},
        {"BROWSER", ""},
    };
  }
  void register_entry(const std::map<std::string, std::string>& env) const {
    const auto database = run_command({"update-desktop-database", applications().string()}, env);
    ASSERT_EQ(database.code, 0) << database.output;
    const auto handler = run_command(
        {"xdg-mime", "default", std::string(identifier) + ".desktop", "x-scheme-handler/orrery"},
        env);
    ASSERT_EQ(handler.code, 0) << handler.output;
    const auto query =
        run_command({"xdg-mime", "query", "default", "x-scheme-handler/orrery"}, env);
    ASSERT_EQ(query.output, std::string(identifier) + ".desktop\n");
  }

  TempDir prefix;
};

TEST_F(InstalledApp, LaysOutTheProgramRuntimePagesAndAValidLauncherEntry) {
  EXPECT_TRUE(is_executable(program()));
  EXPECT_TRUE(is_executable(prefix.path() / "lib" / "orrery-desktop" / "orrery-server"));
  EXPECT_TRUE(fs::is_regular_file(prefix.path() / "lib" / "orrery-desktop" / "dist" / "eval-ui" /
                                  "index.html"));

  const auto validated = run_command({"desktop-file-validate", entry().string()});
  EXPECT_EQ(validated.code, 0) << validated.output;
  EXPECT_EQ(validated.output.find("error"), std::string::npos) << validated.output;

  const auto keys = entry_keys(entry());
  EXPECT_EQ(keys.at("Type"), "Application");
  EXPECT_EQ(keys.at("Name"), "Zezud Loom");
  EXPECT_EQ(keys.at("Exec"), "orrery-desktop %u");
  EXPECT_EQ(keys.at("MimeType"), "x-scheme-handler/orrery;");
  EXPECT_EQ(keys.at("Icon"), identifier);
  // The launcher groups the window under the entry whose name its class gives.
  EXPECT_EQ(keys.at("StartupWMClass"), entry().stem().string());
  EXPECT_FALSE(keys.at("Categories").empty());

  for (const std::uint32_t size : {32u, 128u, 256u}) {
    const auto folder = std::to_string(size) + "x" + std::to_string(size);
    const auto icon = prefix.path() / "share" / "icons" / "hicolor" / folder / "apps" /
                      "com.quellcraft.desktop.png";
    EXPECT_EQ(png_size(icon), std::make_pair(size, size)) << icon;
  }
}

TEST_F(InstalledApp, StartsFromThePrefixWithItsRuntimeItsPageAndItsIcon) {
  const ScopedEnv no_pages_folder("ORRERY_UI_DIST", std::nullopt);
  AppUnderTest app({}, {}, program());
  ASSERT_TRUE(app.wait_for_window("Zezud Loom")) << app.process().stderr_text();

  // The runtime it started is the installed one, and its page is the built main page.
  const auto locks = app.home() / ".orrery" / "runtime";
  std::optional<nlohmann::json> lock;
  ASSERT_TRUE(wait_until(
      [&] {
        std::error_code ec;
        for (const auto& file : fs::directory_iterator(locks, ec)) {
          lock = nlohmann::json::parse(read_file(file.path()), nullptr, false);
          return !lock->is_discarded();
        }
        return false;
      },
      test::hang_bound))
      << read_file(app.log_path());
  const auto runtime_pid = (*lock)["pid"].get<int>();
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(runtime_pid) + "/exe"),
            fs::canonical(prefix.path() / "lib" / "orrery-desktop" / "orrery-server"));
  const auto window = window_id("Zezud Loom");
  const auto text = wait_for_page_text(window, "Signed out", test::start_bound);
  EXPECT_NE(text.find("Signed out"), std::string::npos) << text;

  // The icon comes from the executable itself: nothing beside the installed program holds one.
  const auto icon = window_property(window, "_NET_WM_ICON");
  EXPECT_NE(icon.find("Icon (32 x 32):"), std::string::npos) << icon.substr(0, 200);
  EXPECT_EQ(window_property(window, "WM_CLASS"),
            "WM_CLASS(STRING) = \"com.quellcraft.desktop\", \"com.quellcraft.desktop\"\n");
  EXPECT_EQ(read_file(app.log_path()).find("failed to load the default window icon"),
            std::string::npos);

  app.process().signal(SIGTERM);
  EXPECT_EQ(app.process().wait(test::hang_bound), 0);
}

TEST_F(InstalledApp, XdgOpenHandsALinkToTheRunningInstance) {
  AppUnderTest app({}, {}, program());
  ASSERT_TRUE(app.wait_for_window("Zezud Loom")) << app.process().stderr_text();
  auto env = app.env();
  for (const auto& [key, value] : desktop_env(app.home() / ".config")) {
    env[key] = value;
  }
  ASSERT_NO_FATAL_FAILURE(register_entry(env));

  const auto opened = run_command({"xdg-open", "orrery://open?x=1"}, env, 30s);
  EXPECT_EQ(opened.code, 0) << opened.output;
  // The second start that xdg-open made ended at the hand-over, before its deep-link plugin
  // existed: the line is the running copy's.
  EXPECT_TRUE(wait_until(
      [&] {
        return read_file(app.log_path()).find("deep link received: orrery://open?…") !=
               std::string::npos;
      },
      test::hang_bound))
      << read_file(app.log_path());
  EXPECT_EQ(app.window_count("Zezud Loom"), 1);
  EXPECT_TRUE(app.process().running());

  app.process().signal(SIGTERM);
  EXPECT_EQ(app.process().wait(test::hang_bound), 0);
}

TEST_F(InstalledApp, XdgOpenStartsTheAppWithTheLinkWhenNoneRuns) {
  TempDir home;
  TempDir runtime_dir;
  TempDir local;
  auto env = desktop_env(home.path() / ".config");
  env["HOME"] = home.path().string();
  env["XDG_RUNTIME_DIR"] = runtime_dir.path().string();
  env["LOCALAPPDATA"] = local.path().string();
  env["NO_AT_BRIDGE"] = "1";
  ASSERT_NO_FATAL_FAILURE(register_entry(env));

  // xdg-open waits for the program it starts, so it runs alongside.
  Process opener("/usr/bin/env", {"xdg-open", "orrery://open?x=1"}, env);
  std::optional<pid_t> started;
  ASSERT_TRUE(wait_until([&] { return (started = find_process_of(program())).has_value(); },
                         test::start_bound))
      << opener.stderr_text();
  // The program is xdg-open's child, not ours: it is ended here whatever happens below.
  const std::unique_ptr<const pid_t, void (*)(const pid_t*)> stop_started(
      &*started, [](const pid_t* pid) { ::kill(*pid, SIGTERM); });
  EXPECT_EQ(command_line_of(*started),
            (std::vector<std::string>{program().string(), "orrery://open?x=1"}));
  const auto log = local.path() / "Orrery" / "Logs" / "orrery.log";
  EXPECT_TRUE(wait_until(
      [&] {
        return read_file(log).find("deep link received: orrery://open?…") != std::string::npos;
      },
      test::hang_bound))
      << read_file(log);

  // Ended as the desktop ends it, once it is up: xdg-open reports the program's own exit code.
  EXPECT_TRUE(wait_until([] { return !window_id("Zezud Loom").empty(); }, test::start_bound));
  ::kill(*started, SIGTERM);
  EXPECT_EQ(opener.wait(test::hang_bound), 0) << opener.stderr_text();
}

}  // namespace
}  // namespace orrery::test
