#include "encoding/encoder_failure.h"

namespace zorvane {

std::string EncoderFailure::description() const {
  if (!isStatus_) return text_;
  return text_ + " failed (" + std::to_string(code_) + ")";
}

std::string cutMessage(const std::string& text) {
  constexpr std::size_t kLimit = 240;
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A byte that does not continue a UTF-8 sequence starts a character.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (characters == kLimit) return text.substr(0, i);
      ++characters;
    }
  }
  return text;
}

}  // namespace zorvane
