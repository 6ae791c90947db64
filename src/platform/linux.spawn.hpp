#pragma once

// Private to the Linux platform layer: what every child this program starts has in common.

#include <signal.h>
#include <spawn.h>

#include <string>
#include <vector>

namespace orrery::platform {

// Spawn attributes that give the child an empty signal mask and every signal's default action,
// whatever this process blocks or handles; optionally a session or process group of its own.
class CleanSpawnAttributes {
 public:
  enum class Group { Inherit, NewProcessGroup, NewSession };

  explicit CleanSpawnAttributes(Group group = Group::Inherit) {
    posix_spawnattr_init(&m_attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&m_attr, &none);
    posix_spawnattr_setsigdefault(&m_attr, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (group == Group::NewProcessGroup) {
      posix_spawnattr_setpgroup(&m_attr, 0);
      flags |= POSIX_SPAWN_SETPGROUP;
    } else if (group == Group::NewSession) {
      flags |= POSIX_SPAWN_SETSID;
    }
    posix_spawnattr_setflags(&m_attr, flags);
  }
  ~CleanSpawnAttributes() { posix_spawnattr_destroy(&m_attr); }
  CleanSpawnAttributes(const CleanSpawnAttributes&) = delete;
  CleanSpawnAttributes& operator=(const CleanSpawnAttributes&) = delete;

  const posix_spawnattr_t* get() const { return &m_attr; }

 private:
  posix_spawnattr_t m_attr;
};

// The NULL-terminated pointer array of argv or envp; `strings` must outlive it.
inline std::vector<char*> c_string_array(std::vector<std::string>& strings) {
  std::vector<char*> result;
  result.reserve(strings.size() + 1);
  for (auto& s : strings) {
    result.push_back(s.data());
  }
  result.push_back(nullptr);
  return result;
}

}  // namespace orrery::platform
