#pragma once

// Private to the framework: real input in a window, each press allowing one opened link for the
// document it was made in.

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <string>

namespace orrery::framework {

class UserGestures {
 public:
  using Clock = std::chrono::steady_clock;
  // How long after a press the page may still act on it.
  static constexpr std::chrono::seconds lifetime{5};

  // A button or key press the window system delivered to the window. It counts for no document
  // until a document of the window says it received it.
  void pressed(Clock::time_point now) {
    forget_old(now);
    m_window.push_back(now);
    if (m_window.size() > kept) {
      m_window.pop_front();
    }
  }

  // Document `doc` of `origin` received a trusted press (told by the shell's own script in it,
  // which pages cannot reach). It counts only when the window system delivered a press no document
  // has claimed: one physical press is one press, for one document.
  void document_pressed(const std::string& doc, const std::string& origin, Clock::time_point now) {
    forget_old(now);
    if (m_window.empty()) {
      return;
    }
    m_window.pop_front();
    m_documents[doc] = Press{now, origin};
    m_latest = Press{now, origin};
    if (m_documents.size() > kept) {
      m_documents.erase(m_documents.begin());
    }
  }

  // Whether document `doc` holds a press no earlier call used, within the lifetime; uses it.
  bool take(const std::string& doc, Clock::time_point now) {
    forget_old(now);
    const auto found = m_documents.find(doc);
    if (found == m_documents.end() || now < found->second.at) {
      return false;
    }
    m_documents.erase(found);
    return true;
  }

  // The same for a press of any document of `origin`: a top-level navigation names only the
  // origin that started it, and documents of one origin can act for each other anyway. An empty
  // or opaque origin names no one.
  bool take_for_origin(const std::string& origin, Clock::time_point now) {
    forget_old(now);
    if (origin.empty() || origin == "null") {
      return false;
    }
    const auto found = std::find_if(m_documents.begin(), m_documents.end(), [&](const auto& entry) {
      return entry.second.origin == origin && now >= entry.second.at;
    });
    if (found == m_documents.end()) {
      return false;
    }
    m_documents.erase(found);
    return true;
  }

  // The origin of the document that received the latest press within the lifetime, used or not:
  // the document a native chooser opened now was asked for by.
  std::optional<std::string> latest_press_origin(Clock::time_point now) const {
    if (!m_latest || now - m_latest->at > lifetime) {
      return std::nullopt;
    }
    return m_latest->origin;
  }

 private:
  static constexpr std::size_t kept = 64;

  void forget_old(Clock::time_point now) {
    while (!m_window.empty() && now - m_window.front() > lifetime) {
      m_window.pop_front();
    }
    std::erase_if(m_documents, [&](const auto& entry) { return now - entry.second.at > lifetime; });
  }

  struct Press {
    Clock::time_point at;
    std::string origin;
  };

  std::deque<Clock::time_point> m_window;
  std::optional<Press> m_latest;
  // When each document received its press, and the document's origin.
  std::map<std::string, Press, std::less<>> m_documents;
};

}  // namespace orrery::framework
