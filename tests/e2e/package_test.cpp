// The Debian package made from this build with CPack, read back with dpkg-deb.

#include <gtest/gtest.h>

#include "support/desktop_probe.hpp"
#include "support/test_support.hpp"

namespace orrery::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(DebianPackage, HoldsTheProgramRuntimePagesLauncherEntryAndIcons) {
  TempDir out;
  // zstd keeps the test quick; the release package uses the configured compression. The test
  // build is no package build, but its package is only read back here, never installed.
  const auto packed =
      run_command({"cpack", "-G", "DEB", "--config", (binary_dir() / "CPackConfig.cmake").string(),
                   "-B", out.path().string(), "-D", "CPACK_DEBIAN_COMPRESSION_TYPE=zstd", "-D",
                   "CPACK_ORRERY_PACKAGED=ON"},
                  {}, 380s);
  ASSERT_EQ(packed.code, 0) << packed.output;
  std::optional<fs::path> deb;
  for (const auto& file : fs::directory_iterator(out.path())) {
    if (file.path().extension() == ".deb") {
      deb = file.path();
    }
  }
  ASSERT_TRUE(deb) << packed.output;
  EXPECT_EQ(deb->filename(), "orrery-desktop_1.0.68_amd64.deb");

  const auto contents = run_command({"dpkg-deb", "--contents", deb->string()});
  ASSERT_EQ(contents.code, 0) << contents.output;
  for (const char* file : {
           "./usr/bin/orrery-desktop",
           "./usr/lib/orrery-desktop/orrery-server",
           "./usr/lib/orrery-desktop/dist/eval-ui/index.html",
           "./usr/share/applications/com.quellcraft.desktop.desktop",
           "./usr/share/icons/hicolor/32x32/apps/com.quellcraft.desktop.png",
           "./usr/share/icons/hicolor/128x128/apps/com.quellcraft.desktop.png",
           "./usr/share/icons/hicolor/256x256/apps/com.quellcraft.desktop.png",
       }) {
    EXPECT_NE(contents.output.find(std::string(" ") + file + "\n"), std::string::npos) << file;
  }

  // The dependencies are computed from the libraries the programs link.
  const auto depends = run_command({"dpkg-deb", "--field", deb->string(), "Depends"});
  ASSERT_EQ(depends.code, 0) << depends.output;
  for (const char* library : {"libc6", "libwxgtk-webview3.2", "libwebkit2gtk-4.0", "libsodium"}) {
    EXPECT_NE(depends.output.find(library), std::string::npos) << depends.output;
  }
}

}  // namespace
}  // namespace orrery::test
