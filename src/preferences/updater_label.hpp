#pragma once

// The version a package's signed label (the trusted comment of its signature) names.

#include <string_view>

#include "common/result.hpp"

namespace orrery::preferences {

// Succeeds only when the label names `offered` and every version-shaped token in it is exactly
// `offered`; a valid signature over another release does not make it the one the page was told
// of.
Result<void> check_signed_label(std::string_view label, std::string_view offered);

}  // namespace orrery::preferences
