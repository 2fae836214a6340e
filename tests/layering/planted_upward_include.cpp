// Built only by the layering test, as a file of the stream would be: the
// recording lies above the stream, so this include must not be found.
#include "recording/take_state.h"

int plantedUpwardInclude() { return static_cast<int>(zorvane::TakeState::kIdle); }
