#include "auth/quota_cache_file.hpp"

#include "auth/identity.hpp"
#include "quota/cache_file.hpp"

namespace orrery::auth {

Result<void> clear_quota_cache() {
  // A sync still under way when the user signs out must not write the cache back.
  return quota::end_quota_session([]() -> Result<void> {
    const auto path = quota::quota_cache_path();
    if (!path) {
      return {};
    }
    if (auto removed = remove_with_moved_aside(*path); !removed) {
      return fail("io: " + removed.error());
    }
    return {};
  });
}

std::optional<std::string> cached_tier() {
  auto cache = quota::load_quota_cache();
  if (!cache || !cache->has_value()) {
    return std::nullopt;
  }
  return std::string(quota::tier_text((*cache)->response.tier));
}

}  // namespace orrery::auth
