/*
 * Runs the callback synchronously, inside the complete() call that brings the outstanding count to
 * zero; an empty callback is skipped.
 */
#include "intake/raw_encoding_completion.h"

namespace zorvane {

void RawEncodingCompletion::complete(int token) {
  if (token >= 0 && token < 8) {
    if (completedTokens_.test(static_cast<std::size_t>(token))) return;
    completedTokens_.set(static_cast<std::size_t>(token));
  }
  if (--remaining_ == 0 && completion_) completion_();
}

}  // namespace zorvane
