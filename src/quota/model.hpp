#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace orrery::quota {

enum class Tier { Free, Pro, Enterprise };

// "free", "pro" or "enterprise" exactly; nothing for any other form.
std::optional<Tier> tier_from_text(std::string_view text);
std::string_view tier_text(Tier tier);
// "Free", "Pro" or "Enterprise".
std::string_view tier_display_name(Tier tier);

// The quota endpoint's answer as it arrives: the tier is still text.
struct WireQuotaResponse {
  std::string tier;
  std::int64_t skill_count = 0;
  std::optional<std::int64_t> skill_limit;
  std::optional<std::string> last_synced_at;
  std::int64_t grace_period_days_remaining = 0;
  std::string server_now;
};

struct QuotaResponse {
  Tier tier = Tier::Free;
  std::int64_t skill_count = 0;
  std::optional<std::int64_t> skill_limit;
  std::optional<std::string> last_synced_at;
  std::int64_t grace_period_days_remaining = 0;
  std::string server_now;
};

// The last answer with the local time of the sync and the local clock minus the server's.
struct QuotaCache {
  QuotaResponse response;
  std::string local_at_sync;
  std::int64_t clock_skew_ms = 0;
};

// The failure of a sync or of a count report.
struct QuotaError {
  enum class Kind { NotSignedIn, Unauthorized, Http, Network, Parse };
  Kind kind = Kind::Network;
  std::uint16_t status = 0;
  std::string text;

  static QuotaError not_signed_in() { return {Kind::NotSignedIn, 0, {}}; }
  static QuotaError unauthorized() { return {Kind::Unauthorized, 0, {}}; }
  static QuotaError http(std::uint16_t status, std::string body) {
    return {Kind::Http, status, std::move(body)};
  }
  static QuotaError network(std::string text) { return {Kind::Network, 0, std::move(text)}; }
  static QuotaError parse(std::string text) { return {Kind::Parse, 0, std::move(text)}; }

  std::string display() const;
};

// A sync gives the new cache or its error.
using SyncOutcome = std::variant<QuotaError, QuotaCache>;

// The endpoint's body: unknown keys are ignored, a key given twice is refused.
Result<WireQuotaResponse> decode_wire_response(std::string_view body);

// Camel-case keys, all six written.
nlohmann::ordered_json to_json(const QuotaResponse& response);
// "response", "local_at_sync", "clock_skew_ms", in that order.
nlohmann::ordered_json to_json(const QuotaCache& cache);
Result<QuotaCache> decode_quota_cache(std::string_view text);

}  // namespace orrery::quota
