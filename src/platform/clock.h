#pragma once

namespace zorvane {

// Seconds of CLOCK_MONOTONIC: the clock of frame capture times, recording time
// stamps and every timeout. The parent's "started_at"/"stopped_at" use it too.
double uptime();

}  // namespace zorvane
