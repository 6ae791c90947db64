#pragma once

// Private to the framework: real input in a window, each press allowing one opened link for the
// document it was made in.

#include <chrono>
#include <deque>
#include <map>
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

  // Document `doc` received a trusted press (told by the shell's own script in it, which pages
  // cannot reach). It counts only when the window system delivered a press no document has
  // claimed: one physical press is one press, for one document.
  void document_pressed(const std::string& doc, Clock::time_point now) {
    forget_old(now);
    if (m_window.empty()) {
      return;
    }
    m_window.pop_front();
    m_documents[doc] = now;
    if (m_documents.size() > kept) {
      m_documents.erase(m_documents.begin());
    }
  }

  // Whether document `doc` holds a press no earlier call used, within the lifetime; uses it.
  bool take(const std::string& doc, Clock::time_point now) {
    forget_old(now);
    const auto found = m_documents.find(doc);
    if (found == m_documents.end() || now < found->second) {
      return false;
    }
    m_documents.erase(found);
    return true;
  }

  // The same for a press of any document of the window: the engine does not say which frame
  // started a top-level navigation.
  bool take_any(Clock::time_point now) {
    forget_old(now);
    for (auto it = m_documents.begin(); it != m_documents.end(); ++it) {
      if (now >= it->second) {
        m_documents.erase(it);
        return true;
      }
    }
    return false;
  }

 private:
  static constexpr std::size_t kept = 64;

  void forget_old(Clock::time_point now) {
    while (!m_window.empty() && now - m_window.front() > lifetime) {
      m_window.pop_front();
    }
    std::erase_if(m_documents, [&](const auto& entry) { return now - entry.second > lifetime; });
  }

  std::deque<Clock::time_point> m_window;
  // When each document received its press.
  std::map<std::string, Clock::time_point, std::less<>> m_documents;
};

}  // namespace orrery::framework
