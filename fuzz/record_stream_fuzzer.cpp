// Feeds bytes as the standard-input record stream: the reader's loop over
// headers, command framing, frame rules and truncation, driven through the
// same header functions the reader uses and held against a second reading of
// the rules written from the wire format alone.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_check.h"
#include "platform/big_endian.h"
#include "intake/record_header.h"

namespace {

using zorvane::RecordHeader;

enum class Stop { kEndOfInput, kCommandFraming, kFrameHeader, kTruncatedFrame };

std::uint64_t bigEndian(const std::uint8_t* bytes, int count) {
  std::uint64_t value = 0;
  for (int i = 0; i < count; ++i) value = value * 256 + bytes[i];
  return value;
}

// The six frame rules, each on its own, in 64-bit arithmetic so that nothing
// can wrap.
bool frameHeaderAllowed(std::uint64_t length, std::uint64_t width, std::uint64_t height, std::uint64_t id,
                        std::uint64_t lastID) {
  const bool sizes = width >= 2 && width <= 1920 && height >= 2 && height <= 1920;
  const bool shortSide = (width < height ? width : height) <= 1080;
  const bool even = width % 2 == 0 && height % 2 == 0;
  const bool pixels = width * height <= 2073600;
  const bool exactLength = length == width * height * 4 && length <= 8294400;
  return sizes && shortSide && even && pixels && exactLength && id > lastID;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  std::size_t offset = 0;
  std::uint64_t lastID = 0;
  Stop stop = Stop::kEndOfInput;
  for (;;) {
    // Fewer than 16 bytes left, a partial header included, is a clean end.
    if (size - offset < zorvane::kRecordHeaderBytes) break;
    const auto headerBytes = input.subspan(offset).first<zorvane::kRecordHeaderBytes>();
    const RecordHeader header = zorvane::parseRecordHeader(headerBytes);
    offset += zorvane::kRecordHeaderBytes;

    FUZZ_CHECK(header.length == bigEndian(headerBytes.data(), 4));
    FUZZ_CHECK(header.width == bigEndian(headerBytes.data() + 4, 2));
    FUZZ_CHECK(header.height == bigEndian(headerBytes.data() + 6, 2));
    FUZZ_CHECK(header.id == bigEndian(headerBytes.data() + 8, 8));
    FUZZ_CHECK(header.length == zorvane::loadBigEndian<std::uint32_t>(headerBytes.data()));
    FUZZ_CHECK(header.isCommand() == (header.width == 0 && header.height == 0 && header.id == 0));

    const std::size_t left = size - offset;
    if (header.isCommand()) {
      const bool framed = zorvane::isValidCommandLength(header.length);
      FUZZ_CHECK(framed == (header.length >= 1 && header.length <= 4096));
      // The payload is not read when the length is out of bounds.
      if (!framed || left < header.length) {
        stop = Stop::kCommandFraming;
        break;
      }
      offset += header.length;
      // Commands take no part in the id rule.
      continue;
    }

    const bool valid = zorvane::isValidFrameHeader(header, lastID);
    FUZZ_CHECK(valid == frameHeaderAllowed(header.length, header.width, header.height, header.id, lastID));
    if (!valid) {
      stop = Stop::kFrameHeader;
      break;
    }
    // A valid header bounds the payload before anything is allocated for it.
    FUZZ_CHECK(header.length <= 8294400 && header.length >= 16);
    if (left < header.length) {
      stop = Stop::kTruncatedFrame;
      break;
    }
    offset += header.length;
    FUZZ_CHECK(header.id > lastID);
    lastID = header.id;
  }
  FUZZ_CHECK(offset <= size);
  FUZZ_CHECK(stop != Stop::kEndOfInput || size - offset < zorvane::kRecordHeaderBytes);
  return 0;
}
