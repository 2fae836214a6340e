// Feeds bytes as an encoded sample: the stream's NAL walk and frame packet,
// the recording path's NAL walk, and the configuration packet built from
// parameter sets cut out of the same bytes. The two walks follow one rule
// with different names and size bounds, so each is held against the other
// and against a walk written from the sample format alone.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "recording/recording_keyframe.h"
#include "stream/packet.h"

namespace {

using zorvane::Bytes;
using zorvane::EncodedSample;
using zorvane::FormatDescription;

enum class Walk { kKeyframe, kDelta, kBadHeader, kBadSize };

std::uint64_t bigEndian(const std::uint8_t* bytes, int count) {
  std::uint64_t value = 0;
  for (int i = 0; i < count; ++i) value = value * 256 + bytes[i];
  return value;
}

Walk referenceWalk(std::span<const std::uint8_t> units) {
  std::size_t offset = 0;
  bool idr = false;
  while (offset < units.size()) {
    if (units.size() - offset < 4) return Walk::kBadHeader;
    const std::uint64_t length = bigEndian(units.data() + offset, 4);
    if (length == 0 || length > units.size() - offset - 4) return Walk::kBadSize;
    idr = idr || (units[offset + 4] & 0x1F) == 5;
    offset += 4 + length;
  }
  return idr ? Walk::kKeyframe : Walk::kDelta;
}

std::string expectedStreamFailure(Walk walk) {
  return walk == Walk::kBadHeader ? "invalid encoded NAL header" : "invalid encoded NAL size";
}

std::string expectedRecordingFailure(Walk walk) {
  return walk == Walk::kBadHeader ? "invalid camera NAL header" : "invalid camera NAL size";
}

void checkWalks(const std::vector<std::uint8_t>& bytes) {
  const Walk expected = referenceWalk(bytes);
  const bool valid = expected == Walk::kKeyframe || expected == Walk::kDelta;

  auto stream = zorvane::walkStreamNalUnits(bytes);
  FUZZ_CHECK(stream.ok() == valid);
  if (valid) FUZZ_CHECK(stream.value() == (expected == Walk::kKeyframe));
  else FUZZ_CHECK(stream.failure().description() == expectedStreamFailure(expected));

  EncodedSample sample;
  sample.data = std::make_shared<const std::vector<std::uint8_t>>(bytes);
  // Far below both upper bounds: only the lower bound of 5 bytes applies.
  const bool sized = bytes.size() >= 5;

  auto recording = zorvane::recordingKeyframe(sample);
  FUZZ_CHECK(recording.ok() == (sized && valid));
  if (!sized) FUZZ_CHECK(recording.failure().description() == "camera sample too large");
  else if (valid) FUZZ_CHECK(recording.value() == (expected == Walk::kKeyframe));
  else FUZZ_CHECK(recording.failure().description() == expectedRecordingFailure(expected));

  const std::uint64_t frameID = bytes.size() >= 8 ? bigEndian(bytes.data(), 8) : bytes.size();
  auto framed = zorvane::framePacket(sample, frameID);
  FUZZ_CHECK(framed.ok() == (sized && valid));
  if (!sized) {
    FUZZ_CHECK(framed.failure().description() == "encoded sample too large");
  } else if (!valid) {
    FUZZ_CHECK(framed.failure().description() == expectedStreamFailure(expected));
  } else {
    const Bytes& packet = *framed.value().bytes;
    FUZZ_CHECK(packet.size() == zorvane::kPacketHeaderBytes + bytes.size());
    FUZZ_CHECK(bigEndian(packet.data(), 4) == 10 + bytes.size());
    FUZZ_CHECK(packet[4] == zorvane::kFramePacket);
    FUZZ_CHECK(bigEndian(packet.data() + 5, 8) == frameID);
    FUZZ_CHECK(packet[13] == (expected == Walk::kKeyframe ? 1 : 0));
    FUZZ_CHECK(framed.value().keyframe == (expected == Walk::kKeyframe));
    FUZZ_CHECK(std::equal(bytes.begin(), bytes.end(), packet.begin() + zorvane::kPacketHeaderBytes));
  }

  // A sample that is not ready has no bytes, whatever else it says.
  EncodedSample empty;
  FUZZ_CHECK(zorvane::framePacket(empty, frameID).failure().description() == "encoded sample has no bytes");
  FUZZ_CHECK(zorvane::recordingKeyframe(empty).failure().description() == "camera sample has no bytes");
}

// Cuts parameter sets out of the input: a count byte, a length-prefix size
// byte, then for each set a 2-byte length and that many bytes (fewer when the
// input runs out).
void checkConfiguration(std::span<const std::uint8_t> input) {
  if (input.size() < 6) return;
  const int width = static_cast<int>(bigEndian(input.data(), 2));
  const int height = static_cast<int>(bigEndian(input.data() + 2, 2));
  const std::size_t count = input[4] % 4;
  const int lengthSize = input[5] % 8 == 0 ? 2 : 4;  // mostly the valid 4
  auto format = std::make_shared<FormatDescription>();
  format->nalLengthSize = lengthSize;
  std::size_t offset = 6;
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t length = 0;
    if (input.size() - offset >= 2) {
      length = bigEndian(input.data() + offset, 2);
      offset += 2;
    }
    // A set longer than the input left is padded with zeros, so that sets
    // above 4096 bytes are reached from short inputs.
    std::vector<std::uint8_t> set(length);
    const std::size_t available = std::min(length, input.size() - offset);
    std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(offset), available, set.begin());
    offset += available;
    format->parameterSets.push_back(std::move(set));
  }

  EncodedSample sample;
  sample.format = format;
  auto packet = zorvane::configurationPacket(sample, width, height);
  const auto& sets = format->parameterSets;
  // Set 0 is fetched and checked before set 1 is asked for.
  const auto fits = [](const std::vector<std::uint8_t>& set) { return !set.empty() && set.size() <= 4096; };
  for (std::size_t index = 0; index < 2; ++index) {
    if (index >= sets.size()) {
      FUZZ_CHECK(!packet.ok());
      FUZZ_CHECK(packet.failure().description().starts_with("H264 parameter set failed ("));
      FUZZ_CHECK(packet.failure().description() != "H264 parameter set failed (0)");
      return;
    }
    if (!fits(sets[index]) || lengthSize != 4) {
      FUZZ_CHECK(!packet.ok());
      FUZZ_CHECK(packet.failure().description() == "H264 parameter set failed (0)");
      return;
    }
  }
  FUZZ_CHECK(packet.ok());
  const Bytes& bytes = *packet.value();
  const std::size_t s = sets[0].size();
  const std::size_t p = sets[1].size();
  FUZZ_CHECK(bytes.size() == zorvane::kPacketHeaderBytes + 8 + s + p);
  FUZZ_CHECK(bigEndian(bytes.data(), 4) == 10 + 8 + s + p);
  FUZZ_CHECK(bytes[4] == zorvane::kConfigurationPacket);
  FUZZ_CHECK(bigEndian(bytes.data() + 5, 8) == 0 && bytes[13] == 0);
  const std::uint8_t* payload = bytes.data() + zorvane::kPacketHeaderBytes;
  FUZZ_CHECK(bigEndian(payload, 2) == static_cast<std::uint64_t>(width));
  FUZZ_CHECK(bigEndian(payload + 2, 2) == static_cast<std::uint64_t>(height));
  FUZZ_CHECK(bigEndian(payload + 4, 2) == s && bigEndian(payload + 6, 2) == p);
  FUZZ_CHECK(std::equal(sets[0].begin(), sets[0].end(), payload + 8));
  FUZZ_CHECK(std::equal(sets[1].begin(), sets[1].end(), payload + 8 + s));

  EncodedSample described;
  FUZZ_CHECK(zorvane::configurationPacket(described, width, height).failure().description() ==
             "missing H264 description");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> bytes(data, data + size);
  checkWalks(bytes);
  checkConfiguration(bytes);
  return 0;
}
