/*
 * Checks where a per-user autostart entry lives, the exact text written into it, the enable and
 * disable cycle that creates and removes that file, how refusals carry the system's message, and
 * the plugin that builds the entry from the app's config. Most tests point XDG_CONFIG_HOME at a
 * temporary folder through ScopedEnv, so the real user configuration is never touched. entry_for
 * supplies a fixed entry in which only the executable path varies. The text tests look for whole
 * lines by wrapping them in newlines, and one also runs the file through desktop-file-validate,
 * which must print nothing.
 */
#include "platform/autostart.hpp"

#include <gtest/gtest.h>

#include "framework/headless.hpp"
#include "framework/plugins/autostart.hpp"
#include "platform/self.hpp"
#include "support/test_support.hpp"

namespace orrery::platform {
namespace {

using test::ScopedEnv;
using test::TempDir;

// The identifier, name and single argument are fixed, so each expected line in the text tests can
// be written out in full.
AutostartEntry entry_for(std::filesystem::path executable) {
  return {.identifier = "com.quellcraft.desktop",
          .name = "Zezud Loom",
          .executable = std::move(executable),
          .args = {"--minimized"}};
}

TEST(AutostartPath, UsesXdgConfigHomeElseHomeConfig) {
  {
    const ScopedEnv xdg("XDG_CONFIG_HOME", "/cfg");
    EXPECT_EQ(*autostart_entry_path("com.quellcraft.desktop"),
              std::filesystem::path("/cfg/autostart/com.quellcraft.desktop.desktop"));
  }
  const ScopedEnv home("HOME", "/home/u");
  // An unset, empty or relative XDG_CONFIG_HOME is each ignored and the path falls back to
  // $HOME/.config; with HOME=/home/u that gives /home/u/.config/autostart/id.desktop.
  for (const std::optional<std::string>& xdg : {std::optional<std::string>(), {""}, {"rel/cfg"}}) {
    const ScopedEnv unset("XDG_CONFIG_HOME", xdg);
    EXPECT_EQ(*autostart_entry_path("id"),
              std::filesystem::path("/home/u/.config/autostart/id.desktop"));
  }
  const ScopedEnv no_xdg("XDG_CONFIG_HOME", std::nullopt);
  const ScopedEnv no_home("HOME", std::nullopt);
  // With neither variable set there is no base folder, so the lookup reports an error instead of
  // making up a path.
  EXPECT_FALSE(autostart_entry_path("id").ok());
}

TEST(AutostartEntryText, QuotesTheExecutableByTheDesktopEntryRules) {
  struct Case {
    std::string executable;
    std::string exec_line;
  };
  // In Exec the path is always put in double quotes, even when it has no spaces, and % becomes %%,
  // since a lone % would start a field code; the argument stays outside the quotes.
  const Case cases[] = {
      {"/usr/bin/orrery-desktop", R"(Exec="/usr/bin/orrery-desktop" --minimized)"},
      {"/opt/Zezud Loom/orrery-desktop", R"(Exec="/opt/Zezud Loom/orrery-desktop" --minimized)"},
      // A quote, a dollar and a backtick get one backslash; a backslash ends up as four.
      {"/opt/a\"b$c`d\\e/run", R"(Exec="/opt/a\\"b\\$c\\`d\\\\e/run" --minimized)"},
      {"/opt/100%/run", R"(Exec="/opt/100%%/run" --minimized)"},
  };
  for (const auto& c : cases) {
    const auto text = autostart_entry_text(entry_for(c.executable));
    // Searching with a newline on each side only matches a whole line, not a longer line that
    // merely contains the text.
    EXPECT_NE(text.find("\n" + c.exec_line + "\n"), std::string::npos) << text;
    EXPECT_TRUE(text.starts_with("[Desktop Entry]\nType=Application\n")) << text;
    EXPECT_NE(text.find("\nName=Zezud Loom\n"), std::string::npos) << text;
  }
}

// The entry names the app's icon and a comment for the session's list of start-up programs, and
// TryExec makes the session skip it once the program is gone (removed with its package); the
// desktop's own validator accepts it for awkward paths too.
TEST(AutostartEntryText, NamesItsIconAndIsSkippedOnceTheProgramIsGone) {
  struct Case {
    std::string executable;
    std::string try_exec_line;
  };
  // TryExec takes the path bare, unquoted and with % left single, yet each backslash is still
  // doubled: a\b in the path becomes a\\b.
  const Case cases[] = {
      {"/usr/bin/orrery-desktop", "TryExec=/usr/bin/orrery-desktop"},
      {"/opt/Zezud Loom/orrery-desktop", "TryExec=/opt/Zezud Loom/orrery-desktop"},
      {"/opt/100%/a\\b/run", "TryExec=/opt/100%/a\\\\b/run"},
  };
  for (const auto& c : cases) {
    const auto text = autostart_entry_text(entry_for(c.executable));
    for (const auto& line :
         {c.try_exec_line, std::string("Icon=com.quellcraft.desktop"),
          std::string("Comment=Open Zezud Loom automatically when you sign in.")}) {
      EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line << "\n" << text;
    }
    const TempDir dir;
    const auto file = dir.path() / "com.quellcraft.desktop.desktop";
    test::write_file(file, text);
    // The validator must exit with 0 and print nothing at all, so a warning fails the test as
    // surely as an error does.
    test::Process validate("/usr/bin/desktop-file-validate", {file.string()}, {});
    EXPECT_EQ(validate.wait(std::chrono::seconds(30)), 0) << validate.stdout_text() << text;
    EXPECT_EQ(validate.stdout_text() + validate.stderr_text(), "") << text;
  }
}

TEST(Autostart, EntryAppearsAndDisappears) {
  const TempDir config;
  const ScopedEnv xdg("XDG_CONFIG_HOME", config.path().string());
  const auto entry = entry_for("/opt/zl/orrery-desktop");
  const auto file = config.path() / "autostart" / "com.quellcraft.desktop.desktop";

  EXPECT_FALSE(*autostart_enabled(entry));
  ASSERT_TRUE(enable_autostart(entry).ok());
  EXPECT_TRUE(*autostart_enabled(entry));
  // The file holds exactly what autostart_entry_text produces, with nothing added around it.
  EXPECT_EQ(test::read_file(file), autostart_entry_text(entry));
  ASSERT_TRUE(enable_autostart(entry).ok()) << "enabling twice is fine";

  ASSERT_TRUE(disable_autostart(entry).ok());
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(*autostart_enabled(entry));
  EXPECT_TRUE(disable_autostart(entry).ok()) << "disabling what is not there is fine";
}

TEST(Autostart, RefusalsCarryTheSystemText) {
  const TempDir config;
  const ScopedEnv xdg("XDG_CONFIG_HOME", config.path().string());
  // A regular file where the folder belongs refuses the change, also for root.
  test::write_file(config.path() / "autostart", "");
  const auto entry = entry_for("/opt/zl/orrery-desktop");
  const auto enabled = enable_autostart(entry);
  ASSERT_FALSE(enabled.ok());
  // The error has to contain the full path of the blocking file, so the system's own message is
  // passed on rather than replaced.
  EXPECT_NE(enabled.error().find((config.path() / "autostart").string()), std::string::npos)
      << enabled.error();
  // Disabling and querying fail as well, instead of treating the blocked folder as an entry that
  // is simply absent.
  EXPECT_FALSE(disable_autostart(entry).ok());
  EXPECT_FALSE(autostart_enabled(entry).ok());
}

TEST(AutostartPlugin, ManagesARecordForThisExecutableWithItsArguments) {
  framework::AppConfig config;
  config.identifier = "com.quellcraft.desktop";
  config.package.product_name = "Zezud Loom";
  framework::HeadlessApp app(config);
  const auto plugin = framework::plugins::autostart({"--minimized"});
  ASSERT_TRUE(plugin.init(app.handle()).ok());
  const auto record = app.handle().try_state<framework::plugins::Autostart>();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->entry().identifier, "com.quellcraft.desktop");
  EXPECT_EQ(record->entry().name, "Zezud Loom");
  // The executable is whatever executable_path reports for the running test binary, not a value
  // taken from the config.
  EXPECT_EQ(record->entry().executable, executable_path());
  EXPECT_EQ(record->entry().args, std::vector<std::string>{"--minimized"});
}

}  // namespace
}  // namespace orrery::platform
