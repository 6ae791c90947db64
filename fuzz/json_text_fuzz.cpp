/*
 * Holds parse_json_text to a nesting cap of eight: nothing it returns may nest deeper, and text
 * that json_text_problem admits and plain nlohmann parsing accepts must parse through it too.
 */
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_text.hpp"
#include "fuzz_input.hpp"

namespace {

constexpr int cap = 8;

// Counts arrays and objects only, so a scalar root gives 0, [] gives 1 and [[1]] gives 2; an
// explicit stack keeps deep input off the call stack.
int depth_of(const nlohmann::json& root) {
  int deepest = 0;
  std::vector<std::pair<const nlohmann::json*, int>> pending{{&root, 1}};
  while (!pending.empty()) {
    const auto [value, depth] = pending.back();
    pending.pop_back();
    if (!value->is_structured()) {
      continue;
    }
    deepest = std::max(deepest, depth);
    for (const auto& child : *value) {
      pending.emplace_back(&child, depth + 1);
    }
  }
  return deepest;
}

}  // namespace

// The one-pass check agrees with the parser: JSON it admits parses, and what parses never nests
// deeper than the cap.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = orrery::fuzz::as_text(data, size);
  const auto parsed = orrery::parse_json_text(text, cap);
  if (parsed && depth_of(*parsed) > cap) {
    __builtin_trap();
  }
  const bool admitted = !orrery::json_text_problem(text, cap);
  // No callback and no exceptions, so bad text yields a discarded value instead of throwing.
  const auto plain = nlohmann::json::parse(text, nullptr, false);
  if (admitted && !plain.is_discarded() && !parsed) {
    __builtin_trap();
  }
  return 0;
}
