#pragma once

// Private to the framework: one log line for many refusals of one source.

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <utility>

namespace orrery::framework {

// A page that asks again and again must not fill the log: the first refusal of a source is
// logged at once, the next ones are counted and logged as one line with their count once a
// period has passed since the last line.
class RefusalTally {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds period{60};

  // How many refusals of `source` the line for this one reports, counting it; 0: no line now.
  std::size_t note(const std::string& source, Clock::time_point now) {
    auto found = m_sources.find(source);
    if (found == m_sources.end()) {
      if (m_sources.size() >= kept) {
        forget_quiet(now);
      }
      m_sources.emplace(source, Source{now, 0});
      return 1;
    }
    auto& tally = found->second;
    ++tally.unlogged;
    if (now - tally.logged_at < period) {
      return 0;
    }
    tally.logged_at = now;
    return std::exchange(tally.unlogged, 0);
  }

 private:
  struct Source {
    Clock::time_point logged_at;
    std::size_t unlogged = 0;
  };
  static constexpr std::size_t kept = 256;

  // Sources with nothing left to report and no line for a period; one more when every source
  // still counts.
  void forget_quiet(Clock::time_point now) {
    std::erase_if(m_sources, [&](const auto& entry) {
      return entry.second.unlogged == 0 && now - entry.second.logged_at >= period;
    });
    if (m_sources.size() >= kept) {
      m_sources.erase(m_sources.begin());
    }
  }

  std::map<std::string, Source, std::less<>> m_sources;
};

}  // namespace orrery::framework
