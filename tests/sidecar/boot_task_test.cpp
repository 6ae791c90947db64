/*
 * Checks the page shown when the server fails to start. failure_page_url builds a data: URL
 * holding an HTML page with the escaped error, the optional last output lines and the log file's
 * path, and escape_html and percent_encode are tested on their own. A local decoder reverses the
 * percent encoding so that whole pages can be compared as text.
 */
#include "sidecar/boot_task.hpp"

#include <gtest/gtest.h>

namespace orrery::sidecar {
namespace {

// Each "%" followed by two hex digits becomes one byte through base-16 stoi, and the index skips
// the two digits. Every other character is copied, so "%3C" becomes "<".
std::string decode(std::string_view encoded) {
  std::string out;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] == '%' && i + 2 < encoded.size()) {
      out.push_back(
          static_cast<char>(std::stoi(std::string(encoded.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(encoded[i]);
    }
  }
  return out;
}

// Every URL starts with this prefix, and the percent-encoded page follows it.
constexpr std::string_view prefix = "data:text/html;charset=utf-8,";

TEST(FailurePage, WithoutOutputHasNoOutputBlock) {
  // An empty deque of lines means the page has no "Last output" paragraph and no pre block.
  const auto url = failure_page_url("sidecar exited before announcing port (exit code 3)", {},
                                    "/tmp/orrery-logs/orrery.log");
  ASSERT_TRUE(url.starts_with(prefix));
  EXPECT_EQ(decode(url.substr(prefix.size())),
            "<html><body style=\"font:14px "
            "-apple-system,system-ui,sans-serif;padding:32px;max-width:720px\"><h2>Zezud Loom "
            "failed to start</h2><p>sidecar exited before announcing port (exit code "
            "3)</p><p>Log file: <code>/tmp/orrery-logs/orrery.log</code></p></body></html>");
}

TEST(FailurePage, EscapesErrorAndLinesAndEncodesBytes) {
  const std::deque<std::string> lines{"a < b & \"c\"", "it's \xC3\xA9"};
  const auto url = failure_page_url("bad <thing> & \"x\" 'y'", lines, "/tmp/my logs/orrery.log");
  const auto encoded = url.substr(prefix.size());
  // A space travels as %20, the line feed between lines as %0A, é as its two UTF-8 bytes.
  EXPECT_NE(encoded.find("my%20logs"), std::string::npos);
  // Lines are joined with a line feed inside the pre block. "&" from the entities stays raw
  // because it belongs to the safe set.
  EXPECT_NE(encoded.find("&quot;c&quot;%0Ait%27s%20%C3%A9"), std::string::npos);
  const auto page = decode(encoded);
  // The single quote is left as it is; only the double quote becomes an entity.
  EXPECT_NE(page.find("<p>bad &lt;thing&gt; &amp; &quot;x&quot; 'y'</p>"), std::string::npos);
  EXPECT_NE(page.find("<p>Last output from the server process:</p><pre "
                      "style=\"white-space:pre-wrap;background:#f4f4f4;padding:12px;border-"
                      "radius:6px\">a &lt; b &amp; &quot;c&quot;\nit's \xC3\xA9</pre>"),
            std::string::npos);
}

TEST(FailurePage, EscapingRunsAmpersandFirst) {
  // Ampersands are escaped first, so "&lt;" in the input becomes "&amp;lt;" while the real "<"
  // becomes "&lt;" without its own "&" being escaped again.
  EXPECT_EQ(escape_html("&lt; <"), "&amp;lt; &lt;");
  EXPECT_EQ(escape_html("'\""), "'&quot;");
}

TEST(FailurePage, PercentEncodingKeepsOnlyTheSafeSet) {
  EXPECT_EQ(percent_encode("aZ09&,-./:;=?_~"), "aZ09&,-./:;=?_~");
  // "%" must be encoded because a raw one would be read as the start of an escape. "+" and the
  // parentheses are outside the safe set as well.
  EXPECT_EQ(percent_encode(" <>\"'%+()\n"), "%20%3C%3E%22%27%25%2B%28%29%0A");
  EXPECT_EQ(percent_encode("\xC3\xA9"), "%C3%A9");
}

// The page's own style holds a colour "#f4f4f4": a bare "#" would end the document there, and
// the output block and the log file's path would never reach the screen.
TEST(FailurePage, AHashTravelsEncodedSoThePageIsNotCutAtIt) {
  EXPECT_EQ(percent_encode("#"), "%23");
  const auto url = failure_page_url("error #1", {"line #2"}, "/tmp/logs #3/orrery.log");
  // The URL holds no raw '#', yet the decoded page still has all three of them and the style
  // colour.
  EXPECT_EQ(url.find('#'), std::string::npos) << url;
  const auto page = decode(url.substr(prefix.size()));
  EXPECT_NE(page.find("background:#f4f4f4"), std::string::npos);
  EXPECT_TRUE(page.ends_with("/tmp/logs #3/orrery.log</code></p></body></html>")) << page;
}

}  // namespace
}  // namespace orrery::sidecar
