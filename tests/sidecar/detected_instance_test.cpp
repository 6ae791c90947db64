// The JSON form of a detected instance keeps its member order wherever it leaves the shell.

#include <gtest/gtest.h>

#include <mutex>

#include "dispatch/dispatcher.hpp"
#include "framework/headless.hpp"
#include "sidecar/boot.hpp"

namespace orrery::sidecar {
namespace {

// Designated initializers follow the struct's declaration order (startedAt and cmdline before
// pid), so the order checked below differs from the one the struct itself gives.
const process_discovery::DetectedInstance instance{
    .started_at = "2024-01-01T00:00:00Z",
    .cmdline = "orrery-server --port 0",
    .pid = 4242,
    .port = 3000,
    .source = process_discovery::InstanceSource::AppShell};

// Comparing the exact dumped text, not parsed JSON, makes member order part of what both tests
// check.
constexpr std::string_view in_order =
    R"({"pid":4242,"port":3000,"startedAt":"2024-01-01T00:00:00Z","source":"app-shell",)"
    R"("cmdline":"orrery-server --port 0"})";

TEST(DetectedInstanceOrder, TheLifecycleEventCarriesTheMembersInOrder) {
  framework::HeadlessApp app;
  // The listener and the test body both touch payload, so each holds this mutex while doing so.
  std::mutex mutex;
  std::optional<std::string> payload;
  app.handle().listen_native(
      [&](std::string_view, std::string_view event, const nlohmann::ordered_json& sent) {
        if (event == "lifecycle://detected") {
          const std::lock_guard lock(mutex);
          // Only the detected event is recorded, so other lifecycle events cannot overwrite the
          // payload.
          payload = sent.dump();
        }
      });
  ASSERT_TRUE(emit_lifecycle_detected(app.handle(), instance));
  const std::lock_guard lock(mutex);
  EXPECT_EQ(payload, in_order);
}

TEST(DetectedInstanceOrder, GetDetectedInstanceRepliesTheMembersInOrder) {
  // Seeds the shared slot the command reads; it is cleared at the end so later tests start empty.
  lifecycle_detection().with([](auto& slot) { slot = instance; });
  framework::HeadlessApp app;
  auto request = app.request("get_detected_instance", nlohmann::json::object(), "lifecycle");
  ASSERT_TRUE(invoke_dispatcher(request));
  // The reply arrives separately from the dispatch call, so the test waits for exactly one before
  // reading it.
  ASSERT_TRUE(app.wait_for_replies(1));
  const auto replies = app.replies();
  ASSERT_TRUE(replies[0].ok);
  EXPECT_EQ(replies[0].payload.dump(), in_order);
  lifecycle_detection().with([](auto& slot) { slot.reset(); });
}

}  // namespace
}  // namespace orrery::sidecar
