#include "framework/page_boundary/navigation_road.hpp"

#include <gtest/gtest.h>

namespace orrery::framework {
namespace {

TEST(NavigationRoad, OnlyNamedSchemesGoOnAndEveryOtherAddressIsTheShellsAlone) {
  struct Case {
    const char* url;
    NavigationRoad road;
  };
  using enum NavigationRoad;
  const Case cases[] = {
      {"http://127.0.0.1:4312/", web},
      {"HTTPS://example.com/x", web},
      {"mailto:someone@example.com", mail},
      {"MAILTO:someone@example.com", mail},
      {"about:srcdoc", frame_document},
      {"loom://localhost/index.html", checked_at_response},
      {"LOOM://localhost/", checked_at_response},
      {"data:text/html,<b>x</b>", checked_at_response},
      {"Data:text/html,x", checked_at_response},
      {"blob:http://127.0.0.1:4312/0f48-5dc7", checked_at_response},
      // Spellings of a blank or srcdoc page that no frame's own document has.
      {"about:srcdoc#x", shell_only},
      {"about:srcdoc?x=1", shell_only},
      {"ABOUT:srcdoc", shell_only},
      {"about:SRCDOC", shell_only},
      {"about:blank", shell_only},
      {"about:blank#top", shell_only},
      {"about:", shell_only},
      {"about:foo", shell_only},
      {"about:version", shell_only},
      // Unknown and local schemes, the viewer of sources, deep links.
      {"zzz:foo", shell_only},
      {"orrery://open?x=1", shell_only},
      {"view-source:http://127.0.0.2:4312/", shell_only},
      {"file:///etc/passwd", shell_only},
      {"javascript:alert(1)", shell_only},
      {"ftp://example.com/", shell_only},
      {"ws://127.0.0.1:4312/", shell_only},
      {"intent://open#Intent;end", shell_only},
      {"http+unix://x", shell_only},
      {" http://127.0.0.1:4312/", shell_only},
      {"http", shell_only},
      {":foo", shell_only},
      {"", shell_only},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(navigation_road(c.url), c.road) << c.url;
  }
}

}  // namespace
}  // namespace orrery::framework
