/*
 * Keeps one process-wide SupervisionTimings behind a Guarded wrapper: readers get a copy, and the
 * setter replaces the whole value under the same guard.
 */
#include "sidecar/timings.hpp"

#include "common/guarded.hpp"

namespace orrery::sidecar {
namespace {

Guarded<SupervisionTimings>& slot() {
  static Guarded<SupervisionTimings> timings;
  return timings;
}

}  // namespace

SupervisionTimings supervision_timings() {
  return slot().copy();
}

void set_supervision_timings(SupervisionTimings timings) {
  slot().with([&](SupervisionTimings& current) { current = std::move(timings); });
}

}  // namespace orrery::sidecar
