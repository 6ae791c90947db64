#pragma once

#include <optional>
#include <string>

namespace standin {

// Misbehaviour on request, for tests; every knob is an environment variable. Only a build with
// ORRERY_STANDIN_FAULTS reads them; without it only the lock file's source and the pages' folder
// are taken from the environment.
struct Knobs {
  // ORRERY_STANDIN_EXIT_BEFORE_PORT: exit with this code before announcing a port.
  std::optional<int> exit_before_port;
  // ORRERY_STANDIN_HANG_BEFORE_PORT=1: never announce a port (and never end by itself).
  bool hang_before_port = false;
  // ORRERY_STANDIN_HANG_SHUTDOWN_MS: answer the shutdown request only after this long.
  std::optional<int> hang_shutdown_ms;
  // ORRERY_STANDIN_CRASH_AFTER_MS: end abruptly (code 70, lock file left behind) this long after
  // announcing the port.
  std::optional<int> crash_after_ms;
  // ORRERY_STANDIN_IGNORE_SHUTDOWN=1: accept the shutdown request but keep running.
  bool ignore_shutdown = false;
  // ORRERY_STANDIN_IGNORE_SIGTERM=1: record termination signals but keep running, so that only
  // a kill ends it (and its lock file is left behind).
  bool ignore_sigterm = false;
  // ORRERY_STANDIN_SHUTDOWN_STATUS: answer the shutdown request with this status and keep running.
  std::optional<int> shutdown_status;
  // ORRERY_STANDIN_FAIL_HEALTH=1: answer the health check with 503.
  bool fail_health = false;
  // ORRERY_STANDIN_STDERR_LINES: write this many error lines at start.
  int stderr_lines = 0;
  // ORRERY_STANDIN_STDERR_TEXT: one more error line at start, written as given.
  std::optional<std::string> stderr_text;
  // ORRERY_STANDIN_RECORD: a file that gets a line at start ("started pid=P token=T") and one
  // per shutdown request ("shutdown token=T"), page request ("page /") and termination signal
  // ("signal N").
  std::optional<std::string> record_file;
  // ORRERY_STANDIN_RECORD_TIMES=1: each record line begins with the wall-clock time in
  // milliseconds since the epoch, and the port announcement is recorded too ("announced").
  bool record_times = false;
  // ORRERY_LOOM_SOURCE: the "source" written into the lock file (absent when unset).
  std::optional<std::string> source;
  // ORRERY_STANDIN_WATCH_PARENT=1: end with the process that started this one, as a runtime that
  // watches its own parent would. Off unless asked, so tests see what the shell guarantees.
  bool watch_parent = false;
  // ORRERY_STANDIN_CLEAR_DEATH_SIGNAL=1: drop the parent-death signal that the starting process
  // set, so this runtime outlives it like an orphan.
  bool clear_death_signal = false;
  // ORRERY_STANDIN_HELPERS=1: start two helper processes that run until killed, as a runtime
  // with workers of its own would: one in this process's group ("helper pid=N"), and one that a
  // short-lived child moves into a session of its own ("detached pid=N").
  bool helpers = false;
  // ORRERY_STANDIN_HELPERS=bare: the same, but the one in a session of its own starts afresh, as
  // a program with no tie to its starter would: an empty environment (no shell marker) and the
  // termination signals ignored.
  bool bare_helper = false;
  // ORRERY_STANDIN_HELPERS=stubborn: the same as "1", but both helpers ignore the termination
  // signals, as workers that only a kill ends.
  bool stubborn_helpers = false;
  // ORRERY_STANDIN_DETACHED_JOBS=1: ten times a second, run a short job whose starter ends at
  // once, so the job ends as an orphan of whoever reaps what this process leaves behind.
  bool detached_jobs = false;
  // ORRERY_STANDIN_TEST_PAGE: a file served as the main page instead of the built one; what the
  // page POSTs to /api/test-report is recorded ("report <body>"), and "worker.js" beside it is
  // served as /test-worker.js for the page's service worker; /test-redirect?to=<address> answers
  // with a redirect to the address.
  std::optional<std::string> test_page;
  // ORRERY_UI_DIST: the folder of the built pages, when not found beside the executable.
  std::optional<std::string> ui_dist;
};

Knobs read_knobs();

}  // namespace standin
