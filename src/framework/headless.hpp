#pragma once

#include <memory>

#include "framework/app.hpp"

namespace orrery::framework {

// An application without a window system, for tests of code that needs an application handle:
// managed records, events and main-thread calls work; a thread of its own plays the main thread
// and windows cannot be created.
class HeadlessApp {
 public:
  explicit HeadlessApp(AppConfig config = {});
  ~HeadlessApp();
  HeadlessApp(const HeadlessApp&) = delete;
  HeadlessApp& operator=(const HeadlessApp&) = delete;

  AppHandle handle() const;
  // Exit requests that reached the application, in order, with the code each carried.
  std::vector<std::optional<std::int32_t>> exit_requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace orrery::framework
