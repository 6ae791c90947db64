/*
 * Reads the runtime lock folder and turns its lock files into live instances, pruning the stale
 * ones along the way. parse_lock_file checks the JSON object and parse_started_at turns its start
 * time into epoch seconds. own_lock_dir and own_dir vet the folder before read_lock_instances or
 * remove_locks_of touch any file. Each lock is then sorted by its age and by judge_lock's verdict:
 * it is listed, kept unlisted, moved aside or deleted. leave_alone keeps one mutex-guarded set of
 * refused folders for the whole process, so each refusal is warned about only once.
 */
#include "process_discovery/lock_files.hpp"

#include "process_discovery/decimal.hpp"

#include <charconv>
#include <limits>
#include <mutex>
#include <set>
#include <unordered_set>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "common/civil_date.hpp"
#include "common/json_text.hpp"
#include "common/kept_file.hpp"
#include "logging.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/read_file.hpp"
#include "process_discovery/verify.hpp"

namespace orrery::process_discovery {
namespace {

using nlohmann::json;

// Only a non-negative integer JSON number passes. A float, a negative number, a string or a
// missing key gives nothing, and so does a value above T's maximum, e.g. port 70000 for
// std::uint16_t.
template <class T>
std::optional<T> unsigned_field(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) {
    return std::nullopt;
  }
  const auto value = it->get<std::uint64_t>();
  if (value > std::numeric_limits<T>::max()) {
    return std::nullopt;
  }
  return static_cast<T>(value);
}

// The value in double quotes with quotes, backslashes and control characters escaped.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// Logs first, then deletes. A failed removal is ignored, so the next scan simply meets the file
// again.
void prune(const std::filesystem::path& path, std::uint32_t pid) {
  logging::info(logging::target::process_discovery,
                "process_discovery: pruning stale lock {} (pid={} not alive or cmdline changed)",
                path.string(), pid);
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

}  // namespace

// The object needs an unsigned pid and port within range and a string startedAt. cmdline is
// optional but must be a string when present; source may also be null, which leaves it unset. Any
// other keys are ignored.
std::optional<LockFileV1> parse_lock_file(std::string_view text) {
  const auto parsed = parse_json_text(text);
  if (!parsed || !parsed->is_object()) {
    return std::nullopt;
  }
  const json& doc = *parsed;
  LockFileV1 lock;
  const auto pid = unsigned_field<std::uint32_t>(doc, "pid");
  const auto port = unsigned_field<std::uint16_t>(doc, "port");
  const auto started = doc.find("startedAt");
  if (!pid || !port || started == doc.end() || !started->is_string()) {
    return std::nullopt;
  }
  lock.pid = *pid;
  lock.port = *port;
  lock.started_at = started->get<std::string>();
  if (const auto cmdline = doc.find("cmdline"); cmdline != doc.end()) {
    if (!cmdline->is_string()) {
      return std::nullopt;
    }
    lock.cmdline = cmdline->get<std::string>();
  }
  if (const auto source = doc.find("source"); source != doc.end() && !source->is_null()) {
    if (!source->is_string()) {
      return std::nullopt;
    }
    lock.source = source->get<std::string>();
  }
  return lock;
}

// A missing, null or unknown source, "npx-cli" included, all count as NpxCli, the same default
// DetectedInstance has.
InstanceSource source_from_lock(const std::optional<std::string>& source) {
  if (source == "app-shell") {
    return InstanceSource::AppShell;
  }
  if (source == "node-direct") {
    return InstanceSource::NodeDirect;
  }
  return InstanceSource::NpxCli;
}

std::optional<std::int64_t> parse_started_at(std::string_view text) {
  // Only fixed byte positions are read, as in YYYY-MM-DDTHH:MM:SS. At least one more byte must
  // follow the seconds, but nothing past byte 19 is read.
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T') {
    return std::nullopt;
  }
  // The four year bytes may begin with + or -, e.g. "-001" is year -1; the two-digit parts take no
  // sign.
  const auto year = parse_decimal<std::int32_t>(text.substr(0, 4), true);
  const auto part = [&](std::size_t at) {
    return parse_decimal<std::uint32_t>(text.substr(at, 2), false);
  };
  const auto month = part(5);
  const auto day = part(8);
  const auto hour = part(11);
  const auto minute = part(14);
  const auto second = part(17);
  if (!year || !month || !day || !hour || !minute || !second) {
    return std::nullopt;
  }
  // Out-of-range fields are accepted and carry over, as the calendar arithmetic implies.
  const std::int64_t month_index = static_cast<std::int64_t>(*month) - 1;
  // The parts hold 00 to 99, so month_index runs from -1 to 98 and whole years carry over. Month
  // 13 gives index 12 and carry 1, i.e. January of the next year. Month 00 gives carry -1 and
  // normal_month 12, i.e. December of the year before.
  const std::int64_t carry_years = month_index >= 0 ? month_index / 12 : -1;
  const std::int64_t normal_month = month_index - carry_years * 12 + 1;
  // The day is added to the first of the month rather than checked against it, so day 32 of
  // January lands on 1 February and day 00 on the last day of the previous month.
  const std::int64_t days = days_from_civil(*year + carry_years, normal_month, 1) + *day - 1;
  // Hours, minutes and seconds up to 99 are added as they stand, e.g. 10:61:00 counts as 11:01:00.
  return days * 86'400 + static_cast<std::int64_t>(*hour) * 3'600 +
         static_cast<std::int64_t>(*minute) * 60 + *second;
}

// A variable whose value is not valid UTF-8 is skipped, so the next name is tried.
std::optional<std::filesystem::path> runtime_lock_dir() {
  for (const char* name : {"HOME", "USERPROFILE"}) {
    if (auto value = platform::get_env(name); value && platform::is_valid_utf8(*value)) {
      return std::filesystem::path(*value) / ".orrery" / "runtime";
    }
  }
  return std::nullopt;
}

namespace {

// Any other file in the folder is passed over by both the listing and the removal.
bool is_lock_name(const std::string& name) {
  return platform::is_valid_utf8(name) && name.starts_with("loom-") && name.ends_with(".lock");
}

// Once per folder and run: every scan would say it again.
void leave_alone(const std::filesystem::path& dir, const std::string& reason) {
  // Both statics are shared by every caller. The mutex guards only the set, and it is released
  // before logging.
  static std::mutex mutex;
  static std::set<std::string> told;
  {
    const std::lock_guard lock(mutex);
    if (!told.insert(dir.string()).second) {
      return;
    }
  }
  logging::warn(logging::target::process_discovery,
                "process_discovery: leaving lock folder {} alone ({})", dir.string(), reason);
}

// `dir` itself, when it is a folder of this user's: the one check before any lock step.
std::optional<std::filesystem::path> own_dir(const std::filesystem::path& dir) {
  // A refusal is only reported when something exists at `dir`, so a folder not created yet stays
  // quiet.
  auto checked = platform::own_folder(dir.parent_path(), dir.filename());
  if (!checked) {
    if (std::error_code ec; std::filesystem::exists(dir, ec)) {
      leave_alone(dir, checked.error());
    }
    return std::nullopt;
  }
  return std::move(*checked);
}

}  // namespace

std::optional<std::filesystem::path> own_lock_dir() {
  const auto dir = runtime_lock_dir();
  if (!dir) {
    return std::nullopt;
  }
  // `dir` is home/.orrery/runtime, so two parent_path steps give the home back, and own_folder
  // checks both .orrery and runtime below it.
  const auto home = dir->parent_path().parent_path();
  auto checked = platform::own_folder(home, std::filesystem::path(".orrery") / "runtime");
  if (!checked) {
    // A home without lock folder has nothing to read or clean.
    if (std::error_code ec; std::filesystem::exists(*dir, ec)) {
      leave_alone(*dir, checked.error());
    }
    return std::nullopt;
  }
  return std::move(*checked);
}

// A file that cannot be read or parsed is left as it is, and only a lock whose pid matches exactly
// is removed. A listing error ends the loop quietly.
void remove_locks_of(const std::filesystem::path& given, std::uint32_t pid) {
  const auto dir = own_dir(given);
  if (!dir) {
    return;
  }
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(*dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const auto path = it->path();
    if (!is_lock_name(path.filename().string())) {
      continue;
    }
    const auto read = platform::read_file_checked(path);
    if (read.outcome != platform::ReadOutcome::Read) {
      continue;
    }
    const auto lock = parse_lock_file(read.text);
    if (!lock || lock->pid != pid) {
      continue;
    }
    logging::info(logging::target::process_discovery,
                  "process_discovery: removing lock {} left by stopped pid {}", path.string(), pid);
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
}

std::vector<DetectedInstance> read_lock_instances(const std::filesystem::path& given,
                                                  std::chrono::system_clock::time_point now) {
  std::vector<DetectedInstance> found;
  const auto dir = own_dir(given);
  if (!dir) {
    return found;
  }
  std::unordered_set<std::uint32_t> pids;
  std::error_code ec;
  // A folder that cannot be listed gives the empty list. An error while stepping through it ends
  // the walk with what was found so far.
  auto it = std::filesystem::directory_iterator(*dir, ec);
  if (ec) {
    return found;
  }
  const auto since_epoch = now.time_since_epoch();
  // A clock before the epoch makes every lock's age unknown.
  const bool clock_usable = since_epoch.count() >= 0;
  const std::int64_t now_seconds =
      clock_usable ? std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count() : 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) {
      break;
    }
    const auto path = it->path();
    const auto name = path.filename().string();
    if (!is_lock_name(name)) {
      continue;
    }
    const auto read = read_kept_file(path, logging::target::process_discovery);
    if (read.outcome != platform::ReadOutcome::Read) {
      // Moved aside, gone meanwhile, or kept because it could not be read.
      continue;
    }
    // Text rejected by json_text_problem is moved aside with that reason. Valid JSON that is not a
    // lock object is deleted just below instead.
    if (const auto problem = json_text_problem(read.text)) {
      set_aside(path, logging::target::process_discovery, *problem);
      continue;
    }
    const auto lock = parse_lock_file(read.text);
    if (!lock) {
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
      continue;
    }
    const auto started = parse_started_at(lock->started_at);
    // A lock whose age cannot be known is deleted rather than kept. Its startedAt is escaped so
    // that control characters cannot break the log line.
    if (!started || !clock_usable) {
      logging::warn(logging::target::process_discovery,
                    "process_discovery: lock for pid {} has unparseable startedAt={} — treating "
                    "as stale",
                    lock->pid, debug_quoted(lock->started_at));
      prune(path, lock->pid);
      continue;
    }
    // Built before the age check because judge_lock needs it. The command line is cut to 120 bytes
    // here, as it is for queried instances.
    DetectedInstance instance{.started_at = lock->started_at,
                              .cmdline = cut_cmdline(lock->cmdline),
                              .pid = lock->pid,
                              .port = lock->port,
                              .source = source_from_lock(lock->source)};
    // Age is now minus startedAt in seconds: a lock 86,401 seconds old is pruned and one at
    // exactly 86,400 survives. A startedAt in the future gives a negative age and passes.
    if (now_seconds - *started > max_lock_age_seconds) {
      prune(path, lock->pid);
      continue;
    }
    // A live pid is not enough to list it: once the runtime has ended its pid may name anything,
    // and its port may be anybody's. Nor is a live pid not proven enough to delete the lock: its
    // runtime may still be starting up, be another user's or live in another PID namespace.
    switch (judge_lock(instance, *started)) {
      case LockStanding::Proven:
        break;
      case LockStanding::Unproven:
        logging::info(logging::target::process_discovery,
                      "process_discovery: keeping lock {} unlisted (pid={} is not proven a "
                      "runtime of this user serving its port)",
                      path.string(), lock->pid);
        continue;
      case LockStanding::Gone:
      case LockStanding::Reused:
        prune(path, lock->pid);
        continue;
    }
    // Checked only after judging: a later lock naming a pid already listed is skipped but left on
    // disk, so the first one in listing order wins.
    if (!pids.insert(lock->pid).second) {
      continue;
    }
    found.push_back(std::move(instance));
  }
  return found;
}

}  // namespace orrery::process_discovery
