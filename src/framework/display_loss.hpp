#pragma once

namespace orrery::framework {

// Once the toolkit has opened its X display: a lost connection is logged before the toolkit ends
// the process, which it otherwise does without a word in the log.
void log_display_loss();

}  // namespace orrery::framework
