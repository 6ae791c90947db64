#pragma once

#include <httplib.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace standin {

// One state change of a submission, as the submissions stream sends it.
struct SubmissionChange {
  std::string id;
  std::string state;
};

// What the main page's own endpoints do, for tests; every knob is an environment variable.
struct PageApiKnobs {
  // ORRERY_STANDIN_SUBMISSIONS: the changes every connection of the submissions stream sends, in
  // order: "ID=STATE" items separated by commas ("s1=PENDING,s1=PUBLISHED").
  std::vector<SubmissionChange> submissions;
  // ORRERY_STANDIN_SUBMISSIONS_GAP_MS: the pause before each change (default 200 ms).
  int submissions_gap_ms = 200;
  // ORRERY_STANDIN_TELEMETRY: a file that gets one line per telemetry post: the endpoint's last
  // path segment, a blank and the body as compact JSON.
  std::optional<std::string> telemetry_file;
  // ORRERY_STANDIN_PAGE_QUERY: "/" sends the page to "/index.html?" followed by this query, as a
  // page opened with that address ("disableTelemetry=1").
  std::optional<std::string> page_query;
};

PageApiKnobs read_page_api_knobs();

// Parses the ORRERY_STANDIN_SUBMISSIONS text; items without "=" or with an empty side are skipped.
std::vector<SubmissionChange> parse_submission_changes(const std::string& text);

// The submissions stream, the three telemetry endpoints and the active project. `record` gets a
// line per stream connection ("submissions stream").
void install_page_api(httplib::Server& server, const PageApiKnobs& knobs,
                      std::function<void(const std::string&)> record);

}  // namespace standin
