/*
 * Tests how leftover web storage from the runtime is recognised and removed. loopback_port_of_name
 * reads a port from a storage entry's name, and loopback_port_of_origin_record reads one from the
 * engine's binary origin record. remove_former_ports_data_in is run on a tree that holds both
 * kinds of entry, and it must delete only the data of a loopback port other than the current one.
 * origin_record builds records byte by byte, so the parser can be fed whole, cut-short or overlong
 * input.
 */
#include "framework/website_data.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace orrery::framework {
namespace {

namespace fs = std::filesystem;

// Creates any missing parent folders before writing, so a deep path can be laid out in one call.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  test::write_file(path, text);
}

// The engine's record of an origin, as it writes it: the top-level origin, then the frame's.
std::string origin_record(const std::string& scheme, const std::string& host,
                          std::optional<std::uint16_t> port) {
  // Encodes a string as its length in four bytes, least significant first, then a 0x01 byte, then
  // the characters; "http" becomes 04 00 00 00 01 followed by h t t p, nine bytes in all.
  const auto text = [](const std::string& s) {
    std::string out;
    for (int i = 0; i < 4; ++i) {
      out.push_back(static_cast<char>((s.size() >> (8 * i)) & 0xff));
    }
    return out + '\x01' + s;
  };
  std::string one = text(scheme) + text(host);
  // A port is written as 0x01 and then its two bytes, low byte first, so 18731 gives 0x2B then
  // 0x49; no port is a single zero byte.
  one += port ? std::string{'\x01', static_cast<char>(*port & 0xff), static_cast<char>(*port >> 8)}
              : std::string{'\x00'};
  return one + one;
}

TEST(WebsiteData, EntriesNamedAfterALoopbackPortAreKnownByTheirPort) {
  struct PortCase {
    const char* name;
    std::optional<std::uint16_t> port;
  };
  const std::vector<PortCase> cases{
      {"http_127.0.0.1_18731.localstorage", 18731},
      {"http_127.0.0.1_18731.localstorage-wal", 18731},
      {"http_127.0.0.1_18731.localstorage-shm", 18731},
      {"http_127.0.0.1_18731", 18731},
      {"http_localhost_5173.localstorage", 5173},
      {"http_127.0.0.2_18731.localstorage", std::nullopt},
      {"https_127.0.0.1_18731.localstorage", std::nullopt},
      {"http_example.org_80.localstorage", std::nullopt},
      {"http_127.0.0.1_0.localstorage", std::nullopt},
      {"http_127.0.0.1_070.localstorage", std::nullopt},
      {"http_127.0.0.1_99999.localstorage", std::nullopt},
      {"http_127.0.0.1_.localstorage", std::nullopt},
      {"http_127.0.0.1_18731x", std::nullopt},
      {"http_127.0.0.1", std::nullopt},
      {"salt", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(loopback_port_of_name(c.name), c.port) << c.name;
  }
}

TEST(WebsiteData, OriginRecordsGiveTheirTopLevelLoopbackPort) {
  EXPECT_EQ(loopback_port_of_origin_record(origin_record("http", "127.0.0.1", 18731)), 18731);
  EXPECT_EQ(loopback_port_of_origin_record(origin_record("http", "localhost", 8080)), 8080);
  EXPECT_EQ(loopback_port_of_origin_record(origin_record("https", "127.0.0.1", 443)), std::nullopt);
  EXPECT_EQ(loopback_port_of_origin_record(origin_record("http", "127.0.0.2", 18731)),
            std::nullopt);
  EXPECT_EQ(loopback_port_of_origin_record(origin_record("http", "127.0.0.1", std::nullopt)),
            std::nullopt);
  const auto whole = origin_record("http", "127.0.0.1", 18731);
  // Each copy of the record is 9 + 14 + 3 = 26 bytes. Cuts at 3, 9, 20 and 21 stop inside the
  // scheme's length, right after the scheme, and inside the host, and every one must give nothing.
  for (std::size_t cut : {0, 3, 9, 20, 21}) {
    EXPECT_EQ(loopback_port_of_origin_record(whole.substr(0, cut)), std::nullopt) << cut;
  }
  // A length past the end of the record.
  EXPECT_EQ(loopback_port_of_origin_record(std::string("\xff\xff\xff\x7f\x01http", 9)),
            std::nullopt);
}

// The data and cache folders as the engine leaves them after pages of the runtime on two ports, of
// another loopback address and of a web site.
TEST(WebsiteData, OnlyTheFormerPortsDataGoesAndNothingThroughALink) {
  test::TempDir root;
  const auto data = root.path() / "data";
  const auto cache = root.path() / "cache";
  const auto elsewhere = root.path() / "elsewhere";
  // elsewhere lies outside data and is reached only through the link planted below, so it shows
  // whether removal follows links.
  write_file(elsewhere / "keep.localstorage", "x");
  // Ports 1111 and 2222 get the same files; 2222 is passed as the current port below, which makes
  // 1111 the former one.
  for (const char* port : {"1111", "2222"}) {
    for (const char* end : {".localstorage", ".localstorage-wal", ".localstorage-shm"}) {
      write_file(data / "localstorage" / (std::string("http_127.0.0.1_") + port + end), "x");
    }
    write_file(data / "databases" / "indexeddb" / "v1" / (std::string("http_127.0.0.1_") + port) /
                   "ABC" / "IndexedDB.sqlite3",
               "x");
  }
  write_file(data / "localstorage" / "http_localhost_3333.localstorage", "x");
  write_file(data / "localstorage" / "http_127.0.0.2_1111.localstorage", "x");
  write_file(data / "localstorage" / "https_example.org_0.localstorage", "x");
  // A link named like the folder of a port other than 2222, pointing at elsewhere.
  fs::create_directory_symlink(elsewhere, data / "localstorage" / "http_127.0.0.1_4444");
  const std::vector<std::pair<std::string, std::string>> origins{
      {"former", origin_record("http", "127.0.0.1", 1111)},
      {"current", origin_record("http", "127.0.0.1", 2222)},
      {"site", origin_record("https", "example.org", 443)},
      {"unreadable", "not a record"}};
  // The folder names carry no port, so removal can tell "former" from "current" only by reading
  // each origin file; "unreadable" must be kept.
  for (const auto& [name, record] : origins) {
    write_file(data / "storage" / name / name / "origin", record);
    write_file(data / "storage" / name / name / "LocalStorage" / "localstorage.sqlite3", "x");
    write_file(cache / "CacheStorage" / name / "origin", record);
    write_file(cache / "CacheStorage" / name / "Version 16" / "Records" / "r", "x");
  }
  // Files named salt beside the origin folders must be left alone.
  write_file(data / "storage" / "salt", "x");
  write_file(cache / "CacheStorage" / "salt", "x");

  const std::vector<fs::path> gone{
      data / "localstorage" / "http_127.0.0.1_1111.localstorage",
      data / "localstorage" / "http_127.0.0.1_1111.localstorage-wal",
      data / "localstorage" / "http_127.0.0.1_1111.localstorage-shm",
      data / "localstorage" / "http_localhost_3333.localstorage",
      data / "databases" / "indexeddb" / "v1" / "http_127.0.0.1_1111",
      data / "storage" / "former",
      cache / "CacheStorage" / "former",
  };
  // Checked before removal so that a path that was never made cannot pass the absence check below.
  for (const auto& path : gone) {
    ASSERT_TRUE(fs::exists(path)) << path;
  }
  remove_former_ports_data_in(data, cache, 2222);
  for (const auto& path : gone) {
    // symlink_status counts a dangling link as existing, so a path passes only if nothing at all
    // is left at it.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
  }
  const std::vector<fs::path> kept{
      data / "localstorage" / "http_127.0.0.1_2222.localstorage",
      data / "localstorage" / "http_127.0.0.1_2222.localstorage-wal",
      data / "databases" / "indexeddb" / "v1" / "http_127.0.0.1_2222" / "ABC" / "IndexedDB.sqlite3",
      data / "localstorage" / "http_127.0.0.2_1111.localstorage",
      data / "localstorage" / "https_example.org_0.localstorage",
      data / "storage" / "current" / "current" / "LocalStorage" / "localstorage.sqlite3",
      data / "storage" / "site" / "site" / "origin",
      data / "storage" / "unreadable" / "unreadable" / "origin",
      data / "storage" / "salt",
      cache / "CacheStorage" / "current" / "Version 16" / "Records" / "r",
      cache / "CacheStorage" / "site" / "origin",
      cache / "CacheStorage" / "salt",
      elsewhere / "keep.localstorage",
  };
  for (const auto& path : kept) {
    EXPECT_TRUE(fs::exists(path)) << path;
  }
  // A link named like a former port's folder: the link itself is no folder of the user's data.
  EXPECT_TRUE(fs::is_symlink(data / "localstorage" / "http_127.0.0.1_4444"));
}

}  // namespace
}  // namespace orrery::framework
