#pragma once

// A fake GitHub on loopback that answers with the shapes GitHub documents for the device flow and
// the REST service, scripted per test.

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "auth/account_fixture.hpp"

namespace orrery::auth::test_support {

// GitHub's documented answer to GET /user for an authenticated user.
inline constexpr const char* documented_user = R"({
  "login": "octocat",
  "id": 1,
  "node_id": "MDQ6VXNlcjE=",
  "avatar_url": "https://github.com/images/error/octocat_happy.gif",
  "gravatar_id": "",
  "url": "https://api.github.com/users/octocat",
  "html_url": "https://github.com/octocat",
  "followers_url": "https://api.github.com/users/octocat/followers",
  "repos_url": "https://api.github.com/users/octocat/repos",
  "type": "User",
  "site_admin": false,
  "name": "monalisa octocat",
  "company": "GitHub",
  "blog": "https://github.com/blog",
  "location": "San Francisco",
  "email": "octocat@github.com",
  "hireable": false,
  "bio": "There once was...",
  "twitter_username": "monatheoctocat",
  "public_repos": 2,
  "public_gists": 1,
  "followers": 20,
  "following": 0,
  "created_at": "2008-01-14T04:33:35Z",
  "updated_at": "2008-01-14T04:33:35Z",
  "private_gists": 81,
  "total_private_repos": 100,
  "owned_private_repos": 100,
  "disk_usage": 10000,
  "collaborators": 8,
  "two_factor_authentication": true,
  "plan": {
    "name": "Medium",
    "space": 400,
    "private_repos": 20,
    "collaborators": 0
  }
})";

inline constexpr const char* documented_device_code = R"({
  "device_code": "3584d83530557fdd1f46af8289938c8ef79f9dc5",
  "user_code": "WDJB-MJHT",
  "verification_uri": "https://github.com/login/device",
  "expires_in": 900,
  "interval": 5
})";

inline constexpr const char* documented_token =
    R"({"access_token":"gho_16C7e42F292c6912E7710c838347Ae178B4a","token_type":"bearer","scope":"repo,read:user,user:email"})";

// An error answer as GitHub words it: the code, a sentence and the page that explains it.
inline std::string documented_error(const std::string& code, const std::string& description,
                                    const std::string& extra = "") {
  return R"({"error":")" + code + R"(","error_description":")" + description +
         R"(","error_uri":"https://docs.github.com/developers/apps/authorizing-oauth-apps#error-codes-for-the-device-flow")" +
         extra + "}";
}

struct Answer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

class FakeGithub {
 public:
  FakeGithub() {
    auto& server = m_fake.server();
    server.Post("/login/device/code",
                [this](const httplib::Request& request, httplib::Response& response) {
                  reply("device", request, response, m_device);
                });
    server.Post("/login/oauth/access_token",
                [this](const httplib::Request& request, httplib::Response& response) {
                  reply("token", request, response, m_token);
                });
    server.Get("/user", [this](const httplib::Request& request, httplib::Response& response) {
      reply("user", request, response, m_user);
    });
    m_fake.start();
  }

  // Answers given in turn; the last one repeats.
  void device_answers(std::deque<Answer> answers) { set(m_device, std::move(answers)); }
  void token_answers(std::deque<Answer> answers) { set(m_token, std::move(answers)); }
  void user_answers(std::deque<Answer> answers) { set(m_user, std::move(answers)); }

  struct Seen {
    std::string endpoint;
    std::string body;
    std::string authorization;
  };
  std::vector<Seen> seen() const {
    const std::lock_guard lock(m_mutex);
    return m_seen;
  }
  std::size_t count(const std::string& endpoint) const {
    std::size_t n = 0;
    for (const auto& entry : seen()) {
      n += entry.endpoint == endpoint ? 1 : 0;
    }
    return n;
  }

  std::string base() const { return m_fake.base(); }
  Endpoints endpoints(std::string client_id = "") const {
    auto out = m_fake.endpoints();
    out.built_in_client_id = std::move(client_id);
    return out;
  }

 private:
  void set(std::deque<Answer>& queue, std::deque<Answer> answers) {
    const std::lock_guard lock(m_mutex);
    queue = std::move(answers);
  }
  void reply(const std::string& endpoint, const httplib::Request& request,
             httplib::Response& response, std::deque<Answer>& queue) {
    const std::lock_guard lock(m_mutex);
    m_seen.push_back({endpoint, request.body, request.get_header_value("Authorization")});
    if (queue.empty()) {
      response.status = 404;
      return;
    }
    const Answer answer = queue.front();
    if (queue.size() > 1) {
      queue.pop_front();
    }
    response.status = answer.status;
    response.set_content(answer.body, answer.content_type);
  }

  mutable std::mutex m_mutex;
  std::deque<Answer> m_device{Answer{200, documented_device_code}};
  std::deque<Answer> m_token;
  std::deque<Answer> m_user{Answer{200, documented_user}};
  std::vector<Seen> m_seen;
  // Last, so that it stops serving before what its handlers use goes.
  FakeServer m_fake;
};

}  // namespace orrery::auth::test_support
