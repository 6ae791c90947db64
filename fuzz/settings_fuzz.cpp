#include <nlohmann/json.hpp>

#include "fuzz_input.hpp"
#include "preferences/settings.hpp"
#include "preferences/settings_json_writer.hpp"

// A settings document that reads must write a file that reads back to the same document.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orrery::preferences;
  const auto document = nlohmann::json::parse(orrery::fuzz::as_text(data, size), nullptr, false);
  if (document.is_discarded()) {
    return 0;
  }
  const auto settings = deserialize_settings(document);
  if (!settings) {
    return 0;
  }
  const auto text = settings_file_text(*settings);
  const auto again = nlohmann::json::parse(text, nullptr, false);
  if (again.is_discarded()) {
    __builtin_trap();
  }
  const auto reread = deserialize_settings(again);
  if (!reread || settings_file_text(*reread) != text) {
    __builtin_trap();
  }
  return 0;
}
