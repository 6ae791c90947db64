/*
 * Stands in for the platform's quota service: an HTTP server on a free loopback port, run on its
 * own thread, answers every GET and POST path with the next queued answer. Every request is
 * recorded under a mutex, and seen() returns a copy so tests can read it while requests are still
 * being served. hold and release let a test keep answers waiting after their request is recorded.
 * FakeTokens is a token store in memory whose token and failure switch are shared with every
 * TokenAccess it hands out.
 */
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/guarded.hpp"
#include "quota/token_access.hpp"
#include "support/test_support.hpp"

namespace orrery::quota::test {

// The platform's quota endpoints on loopback: answers are queued per test (the last one repeats)
// and every request is recorded.
class FakePlatform {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};
  };
  struct Seen {
    std::string method;
    std::string path;
    std::string query;
    std::string authorization;
    std::string accept;
    std::string user_agent;
    std::string content_type;
    std::string body;
  };

  FakePlatform() {
    // GET and POST share this one handler.
    const auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      Answer answer;
      {
        const std::lock_guard lock(m_mutex);
        // Only the first query parameter is kept, as "key=value", which is enough for fresh=1.
        Seen seen{
            req.method,
            req.path,
            req.params.empty() ? "" : req.params.begin()->first + "=" + req.params.begin()->second,
            req.get_header_value("Authorization"),
            req.get_header_value("Accept"),
            req.get_header_value("User-Agent"),
            req.get_header_value("Content-Type"),
            req.body};
        m_seen.push_back(std::move(seen));
        // With more than one answer queued, the front one is used and dropped. The last one is
        // never dropped, so it repeats for every request after it. Example: queuing 500 then 200
        // gives 500, 200, 200 and so on.
        answer = m_answers.size() > 1 ? m_answers.front() : m_answers.back();
        if (m_answers.size() > 1) {
          m_answers.pop_front();
        }
      }
      // The delay and the wait for release run outside the lock, so seen() and answer() stay
      // usable while an answer is late.
      std::this_thread::sleep_for(answer.delay);
      {
        std::unique_lock lock(m_mutex);
        m_released.wait(lock, [this] { return !m_holding; });
      }
      res.status = answer.status;
      res.set_content(answer.body, "application/json");
    };
    m_server.Get(R"(/.*)", handle);
    m_server.Post(R"(/.*)", handle);
    m_port = m_server.bind_to_any_port("127.0.0.1");
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
  }
  // Held handlers are let go before the server stops, otherwise stop could wait on a handler
  // blocked forever.
  ~FakePlatform() {
    release();
    m_server.stop();
    m_thread.join();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(m_port); }

  void answer(std::vector<Answer> answers) {
    const std::lock_guard lock(m_mutex);
    m_answers.assign(answers.begin(), answers.end());
  }
  // Answers wait, once their request is recorded, until release().
  void hold() {
    const std::lock_guard lock(m_mutex);
    m_holding = true;
  }
  void release() {
    {
      const std::lock_guard lock(m_mutex);
      m_holding = false;
    }
    m_released.notify_all();
  }
  std::vector<Seen> seen() const {
    const std::lock_guard lock(m_mutex);
    return m_seen;
  }

 private:
  httplib::Server m_server;
  int m_port = 0;
  std::thread m_thread;
  mutable std::mutex m_mutex;
  std::condition_variable m_released;
  bool m_holding = false;
  // Until a test calls answer(), every request gets a 200 with an empty body.
  std::deque<Answer> m_answers{Answer{}};
  std::vector<Seen> m_seen;
};

// A token store in memory, with a switch to make it fail.
struct FakeTokens {
  // Held through shared pointers that the lambdas in access() copy, so a TokenAccess keeps working
  // after this object is gone.
  std::shared_ptr<Guarded<std::optional<std::string>>> token =
      std::make_shared<Guarded<std::optional<std::string>>>();
  std::shared_ptr<Guarded<std::optional<std::string>>> failure =
      std::make_shared<Guarded<std::optional<std::string>>>();

  TokenAccess access() const {
    return TokenAccess{
        .load = [token = token, failure = failure] { return load(token, failure); },
        .remove = [token = token] { return remove(token); },
    };
  }
  void set(std::optional<std::string> value) const {
    token->with([&](auto& t) { t = std::move(value); });
  }
  std::optional<std::string> get() const { return token->copy(); }

 private:
  // Coroutines of their own, so that nothing they use lives in a lambda that may go first.
  static framework::Task<Result<std::optional<std::string>>> load(
      std::shared_ptr<Guarded<std::optional<std::string>>> token,
      std::shared_ptr<Guarded<std::optional<std::string>>> failure) {
    // A set failure wins over any token and is returned as an error.
    if (auto error = failure->copy()) {
      co_return fail(*error);
    }
    co_return token->copy();
  }
  static framework::Task<void> remove(std::shared_ptr<Guarded<std::optional<std::string>>> token) {
    token->with([](auto& t) { t.reset(); });
    co_return;
  }
};

// Writes a file, creating the folders above it.
inline void put_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  orrery::test::write_file(path, text);
}

// Builds an answer with a count of 3 and two grace days. The extra text is appended just before
// the closing brace, so it must begin with a comma. By default it adds a limit of 10.
inline std::string quota_body(const std::string& tier, const std::string& server_now,
                              const std::string& extra = R"(,"skillLimit":10)") {
  return R"({"tier":")" + tier + R"(","skillCount":3,"gracePeriodDaysRemaining":2,"serverNow":")" +
         server_now + "\"" + extra + "}";
}

}  // namespace orrery::quota::test
