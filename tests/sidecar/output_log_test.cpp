// What the runtime writes reaches the log as text: control characters are spelled out.

#include <gtest/gtest.h>

#include "framework/headless.hpp"
#include "sidecar/event_loop.hpp"
#include "support/log_capture.hpp"

namespace orrery::sidecar {
namespace {

TEST(RuntimeOutputLog, ControlBytesInErrorOutputAreEscaped) {
  struct Case {
    const char* name;
    // printf text of one error-output line, and the text it must take in the log.
    const char* written;
    const char* logged;
  };
  const Case cases[] = {
      {"NUL", "nul\\000byte", "nul\\u{0000}byte"},
      {"ESC", "\\033[31mred\\033[0m", "\\u{001B}[31mred\\u{001B}[0m"},
      {"CR", "over\\rwritten", "over\\u{000D}written"},
      {"DEL", "del\\177ete", "del\\u{007F}ete"},
      {"BEL", "bell\\007", "bell\\u{0007}"},
      {"BS", "back\\010space", "back\\u{0008}space"},
      {"TAB", "tab\\there", "tab\\u{0009}here"},
      {"C1 NEL", "next\\302\\205line", "next\\u{0085}line"},
      {"right-to-left override", "a\\342\\200\\256b", "a\\u{202E}b"},
      {"backslash", "back\\\\slash", "back\\\\slash"},
  };
  std::string script;
  for (const auto& c : cases) {
    script += "printf '" + std::string(c.written) + "\\n' >&2; ";
  }

  const test::LogCapture log;
  const framework::HeadlessApp app;
  auto state = std::make_shared<Guarded<SidecarState>>();
  auto spawned =
      framework::spawn_child("/bin/sh", {"-c", script}, {}, framework::tasks().executor());
  ASSERT_TRUE(spawned) << spawned.error();
  const auto pid = spawned->child->pid();
  auto port_channel = std::make_shared<PortChannel>(framework::tasks().executor(), 1);
  framework::tasks().block_on(sidecar_event_loop(app.handle(), std::move(spawned->events), state,
                                                 pid, port_channel, std::make_shared<EndNotice>()));

  const auto text = log.text();
  for (const auto& c : cases) {
    EXPECT_NE(text.find("[sidecar stderr] " + std::string(c.logged) + "\n"), std::string::npos)
        << c.name << "\n"
        << text;
  }
  // Nothing below a blank reaches the log but the line breaks between records.
  for (const char byte : text) {
    const auto value = static_cast<unsigned char>(byte);
    EXPECT_TRUE(value == '\n' || (value >= 0x20 && value != 0x7F)) << static_cast<int>(value);
  }
  // The tail the failure page shows keeps what the runtime wrote.
  const auto tail = state->copy().stderr_tail;
  ASSERT_EQ(tail.size(), std::size(cases));
  EXPECT_EQ(tail.at(1), "\x1b[31mred\x1b[0m");
}

}  // namespace
}  // namespace orrery::sidecar
