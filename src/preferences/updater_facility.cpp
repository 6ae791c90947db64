#include "preferences/updater_facility.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "common/http_client.hpp"
#include "common/json_text.hpp"
#include "logging.hpp"
#include "platform/durable_file.hpp"
#include "platform/env.hpp"
#include "platform/install_files.hpp"
#include "platform/program_file.hpp"
#include "platform/read_file.hpp"
#include "preferences/updater_label.hpp"
#include "preferences/updater_minisign.hpp"
#include "preferences/updater_trial.hpp"
#include "preferences/updater_version.hpp"

namespace orrery::preferences {
namespace {

using json = nlohmann::json;

// The part of an error page kept for the message.
constexpr std::uint64_t error_body_cap = http::error_page_cap;

// Storage hosts put signed tokens in the query, and an address may carry a user name and
// password: messages and the log leave both out.
std::string shown(std::string_view url) {
  return http::shown_address(url);
}

// Names the status and the address; a short, printable piece of the body, which a server may
// fill with anything.
std::string http_error(std::string_view what, long status, std::string_view url,
                       std::string_view body) {
  const std::string excerpt = http::printable_excerpt(body, 120);
  return excerpt.empty()
             ? fmt::format("{}: http {} from {}", what, status, shown(url))
             : fmt::format("{}: http {} from {}: {}", what, status, shown(url), excerpt);
}

std::string too_large(std::string_view what, std::uint64_t cap, std::string_view url) {
  return fmt::format("{} larger than {} bytes at {}", what, cap, shown(url));
}

Result<std::string> string_member(const json& object, const char* key, std::string_view where) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) {
    return fail(fmt::format("manifest: `{}` missing or not a string{}", key, where));
  }
  return it->get<std::string>();
}

// Staged copies are named after the file they replace, so that a later run finds its leftovers:
// the prefix, then the six characters that make the name unique.
std::string staged_prefix(const std::filesystem::path& target) {
  return "." + target.filename().string() + ".update-";
}
constexpr std::string_view unique_part = "XXXXXX";

// The staged files this process writes now. Their hold keeps other running copies from removing
// them, and this process's own clean-up as well: its exit removes them by name instead.
class OwnStagedFiles {
 public:
  void add(const std::filesystem::path& path) {
    const std::lock_guard lock(m_mutex);
    m_paths.insert(path);
  }
  void remove(const std::filesystem::path& path) {
    const std::lock_guard lock(m_mutex);
    m_paths.erase(path);
  }
  int remove_files_in(const std::filesystem::path& dir) {
    const std::lock_guard lock(m_mutex);
    int removed = 0;
    for (const auto& path : m_paths) {
      std::error_code ignored;
      if (path.parent_path() == dir && std::filesystem::remove(path, ignored)) {
        ++removed;
      }
    }
    return removed;
  }

 private:
  std::mutex m_mutex;
  std::set<std::filesystem::path> m_paths;
};

OwnStagedFiles& own_staged_files() {
  static OwnStagedFiles files;
  return files;
}

// A staged file beside the target, removed unless it was renamed into place.
class StagedFile {
 public:
  static Result<StagedFile> create(const std::filesystem::path& target) {
    const auto cannot = [&](const std::string& reason) {
      return fail(fmt::format("install: cannot stage beside {}: {}", target.string(), reason));
    };
    // Another copy's clean-up may take the new name before it is held; a fresh one is made then.
    for (int attempt = 0;; ++attempt) {
      std::string pattern =
          (target.parent_path() / (staged_prefix(target) + std::string(unique_part))).string();
      // Not inherited: a child started meanwhile would keep the package from being run.
      const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
      if (fd < 0) {
        return cannot(platform::errno_text(errno));
      }
      StagedFile staged(fd, pattern);
      auto hold = platform::WriteHold::take(pattern);
      if (hold) {
        staged.m_hold = std::move(*hold);
        own_staged_files().add(staged.m_path);
        return staged;
      }
      if (attempt == 2) {
        return cannot(hold.error());
      }
    }
  }
  StagedFile(StagedFile&& other) noexcept
      : m_fd(std::exchange(other.m_fd, -1)),
        m_path(std::move(other.m_path)),
        m_hold(std::move(other.m_hold)) {
    other.m_path.clear();
  }
  StagedFile& operator=(StagedFile&&) = delete;
  ~StagedFile() {
    close_fd();
    if (!m_path.empty()) {
      std::error_code ignored;
      std::filesystem::remove(m_path, ignored);
      own_staged_files().remove(m_path);
    }
  }
  const std::filesystem::path& path() const { return m_path; }

  bool write(std::string_view data) {
    while (!data.empty()) {
      const ssize_t written = ::write(m_fd, data.data(), data.size());
      if (written < 0) {
        if (errno == EINTR) {
          continue;
        }
        m_write_errno = errno;
        return false;
      }
      data.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
  }
  int write_errno() const { return m_write_errno; }

  Result<void> finish() {
    // Runnable by this user alone: it is tried before it takes the program's place, which then
    // sets the installed program's own mode.
    if (::fchmod(m_fd, S_IRWXU) != 0) {
      return fail("install: cannot make the package runnable: " + platform::errno_text(errno));
    }
    if (::fsync(m_fd) != 0) {
      return fail("install: cannot flush the package: " + platform::errno_text(errno));
    }
    if (::close(std::exchange(m_fd, -1)) != 0) {
      return fail("install: cannot close the package: " + platform::errno_text(errno));
    }
    return {};
  }

  Result<void> replace(const std::filesystem::path& target) {
    struct stat info {};
    const bool known = ::stat(target.c_str(), &info) == 0;
    const mode_t mode = known ? (info.st_mode & 07777) : 0755;
    // Run by root, the new file would be root's: the owner is kept as the mode is (and first,
    // as a change of owner clears the set-id bits).
    const bool keep_owner = known && ::geteuid() == 0;
    if ((keep_owner && ::chown(m_path.c_str(), info.st_uid, info.st_gid) != 0) ||
        ::chmod(m_path.c_str(), mode | S_IXUSR) != 0 ||
        ::rename(m_path.c_str(), target.c_str()) != 0) {
      return fail(fmt::format("install: cannot replace {}: {}", target.string(),
                              platform::errno_text(errno)));
    }
    own_staged_files().remove(m_path);
    m_path.clear();
    // Until the folder is flushed a power loss may bring the old executable back.
    if (const auto ec = platform::sync_parent_folder(target)) {
      return fail(
          fmt::format("install: cannot flush the folder of {}: {}", target.string(), ec.message()));
    }
    return {};
  }

 private:
  StagedFile(int fd, std::filesystem::path path) : m_fd(fd), m_path(std::move(path)) {}
  void close_fd() {
    if (m_fd >= 0) {
      ::close(std::exchange(m_fd, -1));
    }
  }
  int m_fd = -1;
  std::filesystem::path m_path;
  std::optional<platform::WriteHold> m_hold;
  int m_write_errno = 0;
};

}  // namespace

Result<std::optional<Release>> read_manifest(std::string_view text,
                                             std::string_view running_version,
                                             bool allow_downgrades) {
  if (text.size() > platform::small_file_cap) {
    return fail(fmt::format("manifest: larger than {} bytes", platform::small_file_cap));
  }
  auto parsed = parse_json_text(text);
  if (!parsed || !parsed->is_object()) {
    return fail("manifest: not a JSON object");
  }
  json manifest = std::move(*parsed);
  auto version_text = string_member(manifest, "version", "");
  if (!version_text) {
    return fail(version_text.error());
  }
  auto offered = parse_semver(*version_text);
  if (!offered) {
    return fail("manifest: " + offered.error());
  }
  auto running = parse_semver(running_version);
  if (!running) {
    return fail("updater: running " + running.error());
  }
  if (!is_offered(*running, *offered, allow_downgrades)) {
    return std::optional<Release>();
  }
  Release release;
  release.version = to_string(*offered);
  if (const auto notes = manifest.find("notes"); notes != manifest.end() && notes->is_string()) {
    release.notes = notes->get<std::string>();
  }
  const auto platforms = manifest.find("platforms");
  if (platforms == manifest.end() || !platforms->is_object() ||
      !platforms->contains(update_platform_key) ||
      !(*platforms)[std::string(update_platform_key)].is_object()) {
    return fail(fmt::format("manifest: no package for {}", update_platform_key));
  }
  const json& entry = (*platforms)[std::string(update_platform_key)];
  const std::string where = fmt::format(" for {}", update_platform_key);
  auto url = string_member(entry, "url", where);
  if (!url) {
    return fail(url.error());
  }
  auto signature = string_member(entry, "signature", where);
  if (!signature) {
    return fail(signature.error());
  }
  release.url = std::move(*url);
  release.signature = std::move(*signature);
  return std::optional<Release>(std::move(release));
}

Result<std::optional<Release>> fetch_release(const framework::UpdaterConfig& config,
                                             std::string_view running_version,
                                             const UpdaterOptions& options) {
  if (config.package_managed) {
    return fail(std::string(package_manager_notice));
  }
  if (config.endpoints.empty() || config.endpoints.front().empty()) {
    return fail("updater: no update endpoint configured");
  }
  const std::string& endpoint = config.endpoints.front();
  if (!http::is_secure_or_loopback(endpoint)) {
    return fail(fmt::format("manifest: refused {}: only https, or http to a loopback address",
                            shown(endpoint)));
  }
  auto client = http::Client::create();
  if (!client) {
    return fail("network: " + client.error());
  }
  std::string body;
  bool over_cap = false;
  long status = 0;
  auto request = http::Request::get(endpoint, options.manifest_timeout);
  request.follow_redirects = true;
  request.addresses = http::Request::Addresses::secure_or_loopback;
  request.ca_file = options.ca_file;
  bool error_cut = false;
  // The cap holds while bytes arrive: a host that sends without end is cut off at once.
  request.on_chunk = [&](std::string_view chunk, const http::Request::ChunkInfo& info) {
    status = info.status;
    const bool ok = status >= 200 && status <= 299;
    const std::uint64_t cap = ok ? options.manifest_cap : error_body_cap;
    if (ok && info.content_length && *info.content_length > cap) {
      over_cap = true;
      return false;
    }
    if (chunk.size() > cap - body.size()) {
      if (ok) {
        over_cap = true;
        return false;
      }
      // Enough of an error page to show; the rest is not waited for.
      body.append(chunk.substr(0, cap - body.size()));
      error_cut = true;
      return false;
    }
    body.append(chunk);
    return true;
  };
  auto response = client->send(request);
  if (over_cap) {
    return fail(too_large("manifest:", options.manifest_cap, endpoint));
  }
  if (error_cut) {
    return fail(http_error("manifest", status, endpoint, body));
  }
  if (!response) {
    return fail(fmt::format("network: {} ({})", response.error(), shown(endpoint)));
  }
  if (response->redirects > 0) {
    logging::debug(logging::target::updater, "updater: manifest redirected to {}",
                   shown(response->effective_url));
  }
  if (response->status < 200 || response->status > 299) {
    return fail(http_error("manifest", response->status, endpoint, body));
  }
  return read_manifest(body, running_version, config.allow_downgrades);
}

void remove_staged_packages(const std::filesystem::path& target) {
  if (target.empty()) {
    return;
  }
  const int stale = own_staged_files().remove_files_in(target.parent_path()) +
                    platform::remove_own_leftovers(target.parent_path(), staged_prefix(target),
                                                   unique_part.size());
  if (stale > 0) {
    logging::info(logging::target::updater, "updater: removed {} staged file(s) of an earlier run",
                  stale);
  }
}

Result<void> download_and_install(const Release& release, const framework::UpdaterConfig& config,
                                  const UpdaterOptions& options,
                                  const std::shared_ptr<std::atomic<bool>>& cancel,
                                  const ChunkCallback& on_chunk) {
  if (config.package_managed) {
    return fail(std::string(package_manager_notice));
  }
  // Key, signature and address first: a package that cannot be checked is not even fetched.
  auto key = minisign::parse_public_key_base64(config.pubkey);
  if (!key) {
    return fail(key.error());
  }
  auto signature_text = minisign::decode_base64(release.signature);
  if (!signature_text) {
    return fail("signature: " + signature_text.error());
  }
  auto signature = minisign::parse_signature(*signature_text);
  if (!signature) {
    return fail(signature.error());
  }
  // The comment is checked again as part of the signature once the package is here.
  if (auto label = check_signed_label(signature->trusted_comment, release.version); !label) {
    return label;
  }
  if (!http::is_secure_or_loopback(release.url)) {
    return fail(fmt::format("download: refused {}: only https, or http to a loopback address",
                            shown(release.url)));
  }
  const std::filesystem::path& target = options.install_target;
  if (target.empty()) {
    return fail("install: no installed executable to replace");
  }
  // A copy installed for the whole system by a package is left to that package's manager.
  if (auto replaceable = platform::check_replaceable(target); !replaceable) {
    return fail(
        fmt::format("cannot replace {}: {}; update it with the package manager that installed it",
                    target.string(), replaceable.error()));
  }
  remove_staged_packages(target);
  auto staged = StagedFile::create(target);
  if (!staged) {
    return fail(staged.error());
  }

  long error_status = 0;
  std::string error_body;
  bool write_failed = false;
  bool over_cap = false;
  std::uint64_t received = 0;
  auto request = http::Request::get(release.url, std::chrono::milliseconds(0));
  request.connect_timeout = options.connect_timeout;
  request.low_speed_limit = http::Request::LowSpeedLimit{
      .bytes_per_second = options.stall_bytes_per_second, .time = options.stall_time};
  request.follow_redirects = true;
  request.addresses = http::Request::Addresses::secure_or_loopback;
  request.ca_file = options.ca_file;
  // Larger pieces mean fewer progress events to pages on a fast link.
  request.receive_buffer_bytes = 512 * 1024;
  request.cancel = cancel;
  request.on_chunk = [&](std::string_view chunk, const http::Request::ChunkInfo& info) {
    if (info.status < 200 || info.status > 299) {
      error_status = info.status;
      const std::size_t room =
          error_body_cap - std::min<std::size_t>(error_body.size(), error_body_cap);
      error_body.append(chunk.substr(0, room));
      // Enough of an error page to show; the rest is not waited for.
      return chunk.size() <= room;
    }
    // Cut at the cap while the bytes arrive, not once they are all on disk.
    if ((info.content_length && *info.content_length > options.package_cap) ||
        chunk.size() > options.package_cap - received) {
      over_cap = true;
      return false;
    }
    received += chunk.size();
    if (!staged->write(chunk)) {
      write_failed = true;
      return false;
    }
    on_chunk(chunk.size(), info.content_length);
    return true;
  };
  auto client = http::Client::create();
  if (!client) {
    return fail("network: " + client.error());
  }
  auto response = client->send(request);
  if (write_failed) {
    return fail("install: cannot write the package: " +
                platform::errno_text(staged->write_errno()));
  }
  if (over_cap) {
    return fail(too_large("download: the package is", options.package_cap, release.url));
  }
  if (error_status != 0) {
    return fail(http_error("download", error_status, release.url, error_body));
  }
  if (!response) {
    return fail(response.error() == "cancelled" ? "download cancelled"
                                                : "network: " + response.error());
  }
  if (response->status < 200 || response->status > 299) {
    return fail(http_error("download", response->status, release.url, error_body));
  }
  if (response->redirects > 0) {
    logging::debug(logging::target::updater, "updater: package redirected to {}",
                   shown(response->effective_url));
  }
  if (auto finished = staged->finish(); !finished) {
    return finished;
  }
  if (auto verified = minisign::verify_file(*key, *signature, staged->path()); !verified) {
    return verified;
  }
  // A signature proves who signed a file, not what it is: the same key signs notes and other
  // machines' builds, and anything else in place of the executable leaves an app that cannot start.
  if (auto program = platform::check_program_for_this_machine(staged->path()); !program) {
    logging::warn(logging::target::updater, "updater: package refused: {}", program.error());
    return fail("install: the package is not a program for this machine");
  }
  // The header cannot tell whether the loader and libraries the release was built against are
  // here: only a run of it can, before it takes the installed program's place.
  if (auto runs = check_program_answers(staged->path(), release.version, options.trial_budget);
      !runs) {
    logging::warn(logging::target::updater, "updater: package refused: {}", runs.error());
    return fail("install: the downloaded program does not run on this machine: " + runs.error());
  }
  if (options.after_step) {
    options.after_step(InstallStep::verified);
  }
  // The last moment a cancel is honoured; once the rename is done the update is installed,
  // whatever arrives later.
  if (cancel && cancel->load()) {
    return fail("download cancelled");
  }
  if (auto replaced = staged->replace(target); !replaced) {
    return replaced;
  }
  if (options.after_step) {
    options.after_step(InstallStep::replaced);
  }
  return {};
}

}  // namespace orrery::preferences
