/*
 * Runs a function on a fresh thread with a chosen stack size and waits for it; the body goes in,
 * and any exception comes back out, through a job record on the caller's stack, which the join
 * keeps alive for as long as the thread can reach it.
 */
#include <pthread.h>

#include <exception>

#include "platform/env.hpp"
#include "platform/thread.hpp"

namespace orrery::platform {
namespace {

struct ThreadJob {
  std::function<void()> body;
  std::exception_ptr escaped;
};

void* thread_entry(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
  try {
    job->body();
  } catch (...) {
    job->escaped = std::current_exception();
  }
  return nullptr;
}

}  // namespace

Result<void> run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> body) {
  ThreadJob job{std::move(body), nullptr};
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) {
    return fail(errno_text(rc));
  }
  // The pthread calls return their error number instead of setting errno; a rejected size skips
  // thread creation, but the attributes are still destroyed.
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread{};
  if (rc == 0) {
    rc = pthread_create(&thread, &attr, &thread_entry, &job);
  }
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    return fail(errno_text(rc));
  }
  pthread_join(thread, nullptr);
  if (job.escaped) {
    std::rethrow_exception(job.escaped);
  }
  return {};
}

void set_current_thread_name(const char* name) {
  pthread_setname_np(pthread_self(), name);
}

}  // namespace orrery::platform
