// The stand-in's endpoints for the main page: the submissions stream and telemetry.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sidecar/standin.hpp"

namespace orrery {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Reads the stream until `wanted` data lines arrived (or it ends), and gives them parsed.
std::vector<json> read_submission_events(std::uint16_t port, std::size_t wanted) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(5, 0);
  std::string buffer;
  std::vector<json> events;
  // The content receiver runs once per received chunk, and returning false from it makes httplib
  // stop reading and close the connection. That is how the read ends once `wanted` events have
  // arrived; otherwise it ends at the timeout or at the end of the stream.
  client.Get("/api/v1/submissions/stream?mine=1", [&](const char* data, std::size_t size) {
    buffer.append(data, size);
    // Frames are separated by a blank line, and a chunk can end in the middle of one. Only
    // complete frames are cut from the buffer, and any partial tail waits for the next chunk.
    for (auto end = buffer.find("\n\n"); end != std::string::npos; end = buffer.find("\n\n")) {
      const auto frame = buffer.substr(0, end);
      // end + 2 removes the frame together with its two line feeds, so the next find starts at the
      // following frame.
      buffer.erase(0, end + 2);
      // A frame with no "data: " field, such as the ": connected" comment, yields no event.
      const auto at = frame.find("data: ");
      if (at != std::string::npos) {
        // With a null callback and exceptions turned off, malformed data parses to a discarded
        // value instead of throwing, and it still counts toward `wanted`.
        events.push_back(json::parse(frame.substr(at + 6), nullptr, false));
      }
    }
    // For example, with wanted = 3, the third event makes 3 < 3 false and reading stops.
    return events.size() < wanted;
  });
  return events;
}

TEST(StandIn, SubmissionsStreamSendsTheChangesItIsAskedForOnEveryConnection) {
  test::TempDir home;
  const auto record = home.path() / "record";
  auto standin = test::StandIn::start(
      {{"HOME", home.path().string()},
       {"ORRERY_STANDIN_RECORD", record.string()},
       {"ORRERY_STANDIN_SUBMISSIONS", "s1=PENDING, s1=PUBLISHED,broken,=X,s2=,s2=REJECTED"},
       {"ORRERY_STANDIN_SUBMISSIONS_GAP_MS", "5"}});
  // Of the six configured entries, "broken" has no '=', "=X" has an empty id and "s2=" has an
  // empty state. Only the three well-formed changes are expected, and the space before the second
  // entry is trimmed. skillName repeats the id.
  const auto expected = json::parse(R"([
    {"id": "s1", "state": "PENDING", "skillName": "s1"},
    {"id": "s1", "state": "PUBLISHED", "skillName": "s1"},
    {"id": "s2", "state": "REJECTED", "skillName": "s2"}])");
  EXPECT_EQ(json(read_submission_events(standin.port, 3)), expected);
  // A page that connects again hears the same changes again.
  EXPECT_EQ(json(read_submission_events(standin.port, 3)), expected);
  // The stream does not hold the server: health is answered meanwhile and afterwards.
  EXPECT_EQ(test::health_status(standin.port), 200);
  // The record gets one "submissions stream" line per connection. Each search starts one past the
  // previous match, so every line is counted once.
  const auto lines = test::read_file(record);
  std::size_t connections = 0;
  for (auto at = lines.find("submissions stream\n"); at != std::string::npos;
       at = lines.find("submissions stream\n", at + 1)) {
    ++connections;
  }
  // Two lines, one for each read_submission_events call. The health request adds none.
  EXPECT_EQ(connections, 2u) << lines;
}

TEST(StandIn, PageQueryKnobSendsThePageToItsAddressWithTheQuery) {
  test::TempDir home;
  test::TempDir dist;
  test::write_file(dist.path() / "index.html", "<html><head></head><body>built</body></html>");
  auto standin = test::StandIn::start({{"HOME", home.path().string()},
                                       {"ORRERY_UI_DIST", dist.path().string()},
                                       {"ORRERY_STANDIN_PAGE_QUERY", "disableTelemetry=1"}});
  httplib::Client client("127.0.0.1", standin.port);
  const auto root = client.Get("/");
  ASSERT_TRUE(root);
  // With the page-query knob set, the root answers with a redirect to index.html carrying the
  // configured query instead of serving the page.
  EXPECT_EQ(root->status, 302);
  EXPECT_EQ(root->get_header_value("Location"), "/index.html?disableTelemetry=1");
  const auto page = client.Get("/index.html?disableTelemetry=1");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  // The page is still served with the token element when the path carries a query string.
  EXPECT_NE(page->body.find("__orrery_loom_token__"), std::string::npos);
}

TEST(StandIn, StreamStaysOpenWithoutChanges) {
  test::TempDir home;
  auto standin = test::StandIn::start({{"HOME", home.path().string()}});
  httplib::Client client("127.0.0.1", standin.port);
  client.set_read_timeout(5, 0);
  std::string received;
  const auto started = std::chrono::steady_clock::now();
  client.Get("/api/v1/submissions/stream?mine=1", [&](const char* data, std::size_t size) {
    received.append(data, size);
    // The receiver stops after 1.5 s, so an elapsed time of at least 1500 ms shows the server did
    // not close the stream earlier.
    return std::chrono::steady_clock::now() - started < 1500ms;
  });
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1500ms);
  EXPECT_EQ(received.find("data:"), std::string::npos) << received;
  // rfind with position 0 is a starts-with check: the stream opens with the ": connected" comment.
  EXPECT_EQ(received.rfind(": connected\n\n", 0), 0u) << received;
}

TEST(StandIn, TelemetryEndpointsAnswerAndRecordWhatTheyReceiveWhenAsked) {
  test::TempDir home;
  const auto record = home.path() / "telemetry";
  {
    auto quiet = test::StandIn::start({{"HOME", home.path().string()}});
    httplib::Client client("127.0.0.1", quiet.port);
    const auto res =
        client.Post("/api/v1/loom/telemetry/sse", R"({"event":"connected"})", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 204);
  }
  // Without the telemetry knob, the post is still answered with 204 but nothing is written.
  EXPECT_FALSE(std::filesystem::exists(record));

  auto standin = test::StandIn::start(
      {{"HOME", home.path().string()}, {"ORRERY_STANDIN_TELEMETRY", record.string()}});
  httplib::Client client("127.0.0.1", standin.port);
  struct Post {
    const char* path;
    const char* body;
  };
  for (const auto& post : {
           Post{"/api/v1/loom/telemetry/sse", "{\n  \"event\": \"connected\", \"timestamp\": 5\n}"},
           Post{"/api/v1/loom/telemetry/install-copy", R"({"skillName":"a","version":"","ts":1})"},
           Post{"/api/v1/loom/telemetry/search-select", "not json\nat all"},
       }) {
    const auto res = client.Post(post.path, post.body, "application/json");
    ASSERT_TRUE(res) << post.path;
    EXPECT_EQ(res->status, 204) << post.path;
  }
  // JSON bodies are re-serialised compactly with their keys in sorted order, so "ts" comes before
  // "version". A body that is not JSON is recorded as a JSON string with its line feed escaped.
  // Each line is prefixed with the last segment of the path.
  EXPECT_EQ(test::read_file(record),
            "sse {\"event\":\"connected\",\"timestamp\":5}\n"
            "install-copy {\"skillName\":\"a\",\"ts\":1,\"version\":\"\"}\n"
            "search-select \"not json\\nat all\"\n");
}

}  // namespace
}  // namespace orrery
