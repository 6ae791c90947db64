#pragma once

// The updater's shared record and the values it hands to pages.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "framework/async_mutex.hpp"
#include "platform/read_file.hpp"

namespace orrery::preferences {

namespace update_status {
struct Idle {};
struct Checking {};
struct Available {
  std::string version;
  std::optional<std::string> notes;
};
struct UpToDate {};
struct Downloading {};
struct Installing {};
struct Installed {
  std::string version;
  std::optional<std::string> notes;
};
struct Error {
  std::string message;
};
}  // namespace update_status

using UpdateStatus =
    std::variant<update_status::Idle, update_status::Checking, update_status::Available,
                 update_status::UpToDate, update_status::Downloading, update_status::Installing,
                 update_status::Installed, update_status::Error>;

struct StatusCell {
  framework::AsyncMutex lock;
  UpdateStatus value = update_status::Idle{};
};

// The points of an installation that an observer hears of.
enum class InstallStep {
  // Downloaded and verified; nothing replaced yet.
  verified,
  // The installed file is the new one: the point of no return lies behind.
  replaced,
};

// Where and how the updater works; fixed once the record is made.
struct UpdaterOptions {
  // The file a verified package replaces: the executable as started.
  std::filesystem::path install_target;
  std::chrono::milliseconds manifest_timeout{30'000};
  // The package transfer has no limit on its whole duration, only on connecting and on stalling.
  std::chrono::milliseconds connect_timeout{30'000};
  long stall_bytes_per_second = 1024;
  std::chrono::seconds stall_time{60};
  // The most either transfer may bring; passing it cuts the transfer at once.
  std::uint64_t manifest_cap = platform::small_file_cap;
  std::uint64_t package_cap = platform::package_file_cap;
  // How long a downloaded program may take to name its version before it is refused.
  std::chrono::milliseconds trial_budget{10'000};
  // Certificate authorities trusted for both transfers instead of the system's; empty keeps the
  // system's.
  std::string ca_file = {};
  std::function<void(InstallStep)> after_step = nullptr;

  static UpdaterOptions defaults();
};

// Copies share their referents.
struct UpdaterState {
  std::shared_ptr<StatusCell> status = std::make_shared<StatusCell>();
  // One check or one download at a time; only ever tried (OperationGuard).
  std::shared_ptr<std::atomic<bool>> operation_lock = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> cancel_requested = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<const UpdaterOptions> options =
      std::make_shared<const UpdaterOptions>(UpdaterOptions::defaults());
};

// Holds the operation lock; releases it when destroyed, also when a task is abandoned.
class OperationGuard {
 public:
  static std::optional<OperationGuard> try_take(std::shared_ptr<std::atomic<bool>> lock) {
    bool expected = false;
    if (!lock->compare_exchange_strong(expected, true)) {
      return std::nullopt;
    }
    return OperationGuard(std::move(lock));
  }
  OperationGuard(OperationGuard&& other) noexcept = default;
  OperationGuard& operator=(OperationGuard&&) = delete;
  OperationGuard(const OperationGuard&) = delete;
  OperationGuard& operator=(const OperationGuard&) = delete;
  ~OperationGuard() { release(); }
  void release() {
    if (m_lock) {
      std::exchange(m_lock, nullptr)->store(false);
    }
  }

 private:
  explicit OperationGuard(std::shared_ptr<std::atomic<bool>> lock) : m_lock(std::move(lock)) {}
  std::shared_ptr<std::atomic<bool>> m_lock;
};

struct UpdateCheckResult {
  bool available = false;
  std::optional<std::string> version;
  std::optional<std::string> notes;

  bool operator==(const UpdateCheckResult&) const = default;
};

nlohmann::ordered_json to_json(const UpdateCheckResult& result);

inline framework::Task<UpdateStatus> read_status(const UpdaterState& state) {
  auto guard = co_await state.status->lock.lock();
  co_return state.status->value;
}

inline framework::Task<void> set_status(const UpdaterState& state, UpdateStatus value) {
  auto guard = co_await state.status->lock.lock();
  state.status->value = std::move(value);
}

}  // namespace orrery::preferences
