#pragma once

// What the two bridge benchmark programs share: the page with its timing code, the loopback
// server that serves it, and the result line read from the page's title.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orrery::bench {

struct IpcCounts {
  int calls = 10000;
  int events = 10000;
};

// Reads "[calls] [events]" from the command line; nullopt (with a message on standard error)
// for anything but positive numbers.
std::optional<IpcCounts> parse_counts(int argc, char** argv);

// The same page and timing code for both programs. `bridge_script` defines
// window.__benchBridge = { invoke(), listen(fn), start(count) }: one round trip of a trivial
// command, a handler for each native event's payload, and the request for `count` events.
std::string ipc_page(std::string_view bridge_script, const IpcCounts& counts);

// The page's report once its title reads "ipc-bench:<json>": one line of key=value pairs in
// microseconds, or an error text. nullopt while the title is anything else.
struct PageReport {
  bool ok = false;
  std::string line;
};
std::optional<PageReport> report_from_title(std::string_view title);

// Prints a report (a failure on standard error) and gives the program's exit status.
int print_report(const PageReport& report);

// Serves one page at "/" on 127.0.0.1 (a port of the system's choosing) while it lives.
class PageServer {
 public:
  explicit PageServer(std::string html);
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  // Empty when no port could be bound.
  const std::string& url() const { return m_url; }

 private:
  struct State;
  std::unique_ptr<State> m_state;
  std::string m_url;
};

}  // namespace orrery::bench
