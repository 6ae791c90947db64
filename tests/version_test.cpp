// The version and the identifier come from the build settings wherever they are shown or sent.

#include <gtest/gtest.h>

#include <filesystem>

#include "auth/endpoints.hpp"
#include "auth/token_store.hpp"
#include "commands.hpp"
#include "context/config.hpp"
#include "menu.hpp"
#include "support/test_support.hpp"

namespace orrery {
namespace {

TEST(OneVersion, EveryPlaceReadsTheBuildSettings) {
  EXPECT_EQ(commands::get_app_metadata()["version"], build::version);
  EXPECT_EQ(auth::user_agent, std::string("orrery-desktop/") + build::version);
  EXPECT_EQ(std::string(auth::token_service), build::identifier);

  std::optional<framework::AboutInfo> about;
  for (const auto& submenu : app_menu_spec().submenus) {
    for (const auto& item : submenu.items) {
      if (item.kind == framework::MenuItem::Kind::Standard &&
          item.standard == framework::StandardItem::About) {
        about = item.about;
      }
    }
  }
  ASSERT_TRUE(about.has_value());
  EXPECT_EQ(about->version, build::version);
}

// A version or identifier written by hand in the sources drifts from the build setting, which
// is what the updater compares: only the build files may hold them.
TEST(OneVersion, NoSourceWritesTheVersionOrIdentifierByHand) {
  const auto root = test::source_dir();
  const std::vector<std::string> by_hand = {
      std::string("\"") + build::version + "\"", std::string("/") + build::version + "\"",
      std::string("\"") + build::identifier + "\"", std::string("\"") + build::identifier + "."};
  for (const auto* folder : {"src", "context"}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root / folder)) {
      const auto ext = entry.path().extension();
      if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) {
        continue;
      }
      const auto text = test::read_file(entry.path());
      for (const auto& literal : by_hand) {
        EXPECT_EQ(text.find(literal), std::string::npos)
            << entry.path().lexically_relative(root).string() << " holds " << literal;
      }
    }
  }
}

}  // namespace
}  // namespace orrery
