// Counts the outstanding encodes of one raw frame, by token. Token 0 is the
// encode step itself; each submitted encode takes the next one. Loop-only.
#pragma once

#include <bitset>
#include <functional>

namespace zorvane {

class RawEncodingCompletion {
 public:
  explicit RawEncodingCompletion(std::function<void()> completion) : completion_(std::move(completion)) {}

  int takeToken() {
    ++remaining_;
    return nextToken_++;
  }
  // A token counts once, however often it is completed.
  void complete(int token);
  int remainingForTesting() const { return remaining_; }

 private:
  int remaining_ = 1;
  int nextToken_ = 1;
  std::bitset<8> completedTokens_;
  std::function<void()> completion_;
};

}  // namespace zorvane
