#include "common/json_text.hpp"
#include "fuzz_input.hpp"
#include "preferences/settings.hpp"
#include "preferences/settings_json_writer.hpp"

// A settings document that reads must write a file that reads back to the same document.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orrery::preferences;
  // The same reading the settings file gets: UTF-8 and a nesting cap before the parser.
  const auto document = orrery::parse_json_text(orrery::fuzz::as_text(data, size));
  if (!document) {
    return 0;
  }
  const auto settings = deserialize_settings(*document);
  if (!settings) {
    return 0;
  }
  const auto text = settings_file_text(*settings);
  const auto again = orrery::parse_json_text(text);
  if (!again) {
    __builtin_trap();
  }
  const auto reread = deserialize_settings(*again);
  if (!reread || settings_file_text(*reread) != text) {
    __builtin_trap();
  }
  return 0;
}
