/*
 * Decodes the quota endpoint's JSON and the cache file's JSON into the model types, and writes
 * both back as JSON. Both decoding paths parse strictly, refusing a key named twice in one object.
 * They then read each member through Fields, which adds the member's name to any refusal. The wire
 * reader also checks texts and ranges, and read_response then turns the tier text into a Tier.
 * Error texts take forms such as "missing field `x`", "invalid type: ..." or "unknown variant
 * ...", and callers add their own prefix.
 */
#include "quota/model.hpp"

#include <set>
#include <vector>

#include <fmt/core.h>

#include "common/http_client.hpp"
#include "common/json_text.hpp"
#include "dispatch/command_args.hpp"
#include "quota/timestamp.hpp"

namespace orrery::quota {
namespace {

using json = nlohmann::json;

// Parses a JSON document and refuses an object that names a key twice, which the parser alone
// would settle silently by keeping the last value.
Result<json> parse_strict(std::string_view text) {
  // The text check runs before the parser, and its refusal is the error unchanged.
  if (const auto problem = json_text_problem(text)) {
    return fail(*problem);
  }
  // One key set per open object, stacked by nesting. A key shared by a parent and a child object
  // is therefore allowed: {"a":{"a":1}} passes, while {"a":1,"a":2} fails with duplicate field
  // `a`.
  std::vector<std::set<std::string>> open_objects;
  std::string duplicate;
  const json::parser_callback_t watch = [&](int /*depth*/, json::parse_event_t event,
                                            json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case json::parse_event_t::object_end:
        open_objects.pop_back();
        break;
      case json::parse_event_t::key:
        // Only the first duplicate is recorded. Parsing goes on, so a later syntax error throws
        // and is reported instead of the duplicate.
        if (!open_objects.empty() &&
            !open_objects.back().insert(parsed.get<std::string>()).second && duplicate.empty()) {
          duplicate = parsed.get<std::string>();
        }
        break;
      default:
        break;
    }
    // Returning true keeps every parsed value; the callback only watches.
    return true;
  };
  json doc;
  try {
    doc = json::parse(text, watch);
  } catch (const json::exception& e) {
    return fail(e.what());
  }
  if (!duplicate.empty()) {
    return fail(fmt::format("duplicate field `{}`", duplicate));
  }
  return doc;
}

// Reads the members of one object by name, with the reason for the first refusal.
class Fields {
 public:
  // Holds a reference, so the object must outlive the Fields.
  explicit Fields(const json& object) : m_object(object) {}

  template <class T>
  Result<T> required(const char* key) const {
    if (!m_object.contains(key)) {
      return fail(fmt::format("missing field `{}`", key));
    }
    return read<T>(key);
  }
  // Absent and null are both no value.
  template <class T>
  Result<std::optional<T>> nullable(const char* key) const {
    if (!m_object.contains(key) || m_object[key].is_null()) {
      return std::optional<T>();
    }
    auto value = read<T>(key);
    if (!value) {
      return fail(value.error());
    }
    return std::optional<T>(std::move(*value));
  }

 private:
  template <class T>
  Result<T> read(const char* key) const {
    // The reader's error gets the key appended, as in "<reader text> for `skillCount`".
    auto value = args_detail::Reader<T>::read(m_object[key]);
    if (!value) {
      return fail(fmt::format("{} for `{}`", value.error(), key));
    }
    return value;
  }
  const json& m_object;
};

// The largest integer a page's numbers hold exactly.
constexpr std::int64_t max_exact_integer = (std::int64_t{1} << 53) - 1;

// Why a decoded answer may not be kept: a text that would carry a control character to a page or
// the log, a count or limit below zero or beyond what a page holds exactly, or a server time that
// names no real instant. A server time that does not read as one at all stays allowed: its skew
// is taken as zero.
std::optional<std::string> out_of_range(const WireQuotaResponse& wire) {
  // A null lastSyncedAt is entered as a null pointer and skipped.
  const std::pair<const char*, const std::string*> texts[] = {
      {"tier", &wire.tier},
      {"lastSyncedAt", wire.last_synced_at ? &*wire.last_synced_at : nullptr},
      {"serverNow", &wire.server_now}};
  for (const auto& [key, text] : texts) {
    if (text != nullptr && http::has_control_character(*text)) {
      return fmt::format("`{}` holds a control character", key);
    }
  }
  const std::pair<const char*, std::optional<std::int64_t>> counts[] = {
      {"skillCount", wire.skill_count}, {"skillLimit", wire.skill_limit}};
  for (const auto& [key, count] : counts) {
    // An absent skillLimit passes. A skillCount of -1 is refused as "`skillCount` out of range:
    // -1".
    if (count && (*count < 0 || *count > max_exact_integer)) {
      return fmt::format("`{}` out of range: {}", key, *count);
    }
  }
  // Grace days may be negative, so the bound is symmetric around zero.
  if (wire.grace_period_days_remaining < -max_exact_integer ||
      wire.grace_period_days_remaining > max_exact_integer) {
    return fmt::format("`gracePeriodDaysRemaining` out of range: {}",
                       wire.grace_period_days_remaining);
  }
  // The excerpt is capped at 64 characters, so a long value cannot swamp the message.
  if (parse_rfc3339_ms(wire.server_now) && !rfc3339_fields_in_range(wire.server_now)) {
    return fmt::format("`serverNow` is no real date and time: {}",
                       http::printable_excerpt(wire.server_now, 64));
  }
  return std::nullopt;
}

Result<WireQuotaResponse> read_wire(const json& doc) {
  // A document that is not an object, such as [], is refused with a description of its type.
  if (!doc.is_object()) {
    return fail(
        fmt::format("invalid type: {}, expected a quota object", args_detail::describe(doc)));
  }
  const Fields fields(doc);
  // Members are read in a fixed order and the first failure is returned. A body lacking both tier
  // and skillCount therefore reports tier.
  auto tier = fields.required<std::string>("tier");
  if (!tier) {
    return fail(tier.error());
  }
  auto count = fields.required<std::int64_t>("skillCount");
  if (!count) {
    return fail(count.error());
  }
  auto limit = fields.nullable<std::int64_t>("skillLimit");
  if (!limit) {
    return fail(limit.error());
  }
  auto synced = fields.nullable<std::string>("lastSyncedAt");
  if (!synced) {
    return fail(synced.error());
  }
  auto grace = fields.required<std::int64_t>("gracePeriodDaysRemaining");
  if (!grace) {
    return fail(grace.error());
  }
  auto server_now = fields.required<std::string>("serverNow");
  if (!server_now) {
    return fail(server_now.error());
  }
  WireQuotaResponse wire{
      .tier = std::move(*tier),
      .skill_count = *count,
      .skill_limit = *limit,
      .last_synced_at = std::move(*synced),
      .grace_period_days_remaining = *grace,
      .server_now = std::move(*server_now),
  };
  // Range checks run only once every member has been read.
  if (auto refused = out_of_range(wire)) {
    return fail(std::move(*refused));
  }
  return wire;
}

Result<QuotaResponse> read_response(const json& doc) {
  auto wire = read_wire(doc);
  if (!wire) {
    return fail(wire.error());
  }
  // Matching is exact, so "Pro" is refused here. decode_wire_response leaves the tier unchecked,
  // but a cached response must name a known tier.
  const auto tier = tier_from_text(wire->tier);
  if (!tier) {
    return fail(fmt::format("unknown variant `{}`, expected one of `free`, `pro`, `enterprise`",
                            wire->tier));
  }
  return QuotaResponse{
      .tier = *tier,
      .skill_count = wire->skill_count,
      .skill_limit = wire->skill_limit,
      .last_synced_at = std::move(wire->last_synced_at),
      .grace_period_days_remaining = wire->grace_period_days_remaining,
      .server_now = std::move(wire->server_now),
  };
}

}  // namespace

std::optional<Tier> tier_from_text(std::string_view text) {
  if (text == "free") {
    return Tier::Free;
  }
  if (text == "pro") {
    return Tier::Pro;
  }
  if (text == "enterprise") {
    return Tier::Enterprise;
  }
  return std::nullopt;
}

std::string_view tier_text(Tier tier) {
  switch (tier) {
    case Tier::Pro:
      return "pro";
    case Tier::Enterprise:
      return "enterprise";
    // The default branch covers Free and any value outside the enumerators.
    default:
      return "free";
  }
}

std::string_view tier_display_name(Tier tier) {
  switch (tier) {
    case Tier::Pro:
      return "Pro";
    case Tier::Enterprise:
      return "Enterprise";
    default:
      return "Free";
  }
}

std::string QuotaError::display() const {
  switch (kind) {
    case Kind::NotSignedIn:
      return "not signed in";
    case Kind::Unauthorized:
      return "unauthorized (401)";
    case Kind::Http:
      return fmt::format("http {}: {}", status, text);
    case Kind::Network:
      return "network: " + text;
    case Kind::Parse:
      return "parse: " + text;
  }
  // Reached only for a kind outside the enumerators.
  return text;
}

Result<WireQuotaResponse> decode_wire_response(std::string_view body) {
  auto doc = parse_strict(body);
  if (!doc) {
    return fail(doc.error());
  }
  return read_wire(*doc);
}

nlohmann::ordered_json to_json(const QuotaResponse& response) {
  nlohmann::ordered_json out;
  out["tier"] = tier_text(response.tier);
  out["skillCount"] = response.skill_count;
  // An absent optional is written as null, so all six keys are always present, and nullable reads
  // a null back as absent.
  out["skillLimit"] = response.skill_limit ? nlohmann::ordered_json(*response.skill_limit)
                                           : nlohmann::ordered_json(nullptr);
  out["lastSyncedAt"] = response.last_synced_at ? nlohmann::ordered_json(*response.last_synced_at)
                                                : nlohmann::ordered_json(nullptr);
  out["gracePeriodDaysRemaining"] = response.grace_period_days_remaining;
  out["serverNow"] = response.server_now;
  return out;
}

nlohmann::ordered_json to_json(const QuotaCache& cache) {
  nlohmann::ordered_json out;
  out["response"] = to_json(cache.response);
  out["local_at_sync"] = cache.local_at_sync;
  out["clock_skew_ms"] = cache.clock_skew_ms;
  return out;
}

Result<QuotaCache> decode_quota_cache(std::string_view text) {
  auto doc = parse_strict(text);
  if (!doc) {
    return fail(doc.error());
  }
  if (!doc->is_object()) {
    return fail(fmt::format("invalid type: {}, expected a quota cache object",
                            args_detail::describe(*doc)));
  }
  // The response is checked before the other members, so its errors are reported first. It goes
  // through read_response, so the wire range checks and the tier check apply to a cached answer as
  // well.
  if (!doc->contains("response")) {
    return fail("missing field `response`");
  }
  auto response = read_response((*doc)["response"]);
  if (!response) {
    return fail(response.error());
  }
  const Fields fields(*doc);
  auto local_at_sync = fields.required<std::string>("local_at_sync");
  if (!local_at_sync) {
    return fail(local_at_sync.error());
  }
  // The skew may be any 64-bit value, and local_at_sync is not checked for form.
  auto skew = fields.required<std::int64_t>("clock_skew_ms");
  if (!skew) {
    return fail(skew.error());
  }
  return QuotaCache{
      .response = std::move(*response),
      .local_at_sync = std::move(*local_at_sync),
      .clock_skew_ms = *skew,
  };
}

}  // namespace orrery::quota
