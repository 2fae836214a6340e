/*
 * Builds the avcC record from a format's parameter sets. The sets are sorted into SPSs and PPSs,
 * and the checks are done before the first byte of the record is written. The first SPS supplies
 * the profile, level and chroma details; the latter lie behind variable-length fields, so a small
 * bit reader walks the unescaped SPS up to them.
 */
#include "mp4/avc_config.h"

#include <cerrno>
#include <optional>

#include "platform/big_endian.h"
#include "media/h264.h"

namespace zorvane {
namespace {

// Reads the start of an SPS: the avcC of the High profiles repeats its chroma
// format and bit depths.
class SpsReader {
 public:
  // The reader keeps its own unescaped copy without the NAL header byte, so bit 0 is the top bit
  // of the profile byte.
  explicit SpsReader(const std::vector<std::uint8_t>& nal) : rbsp_(h264::unescapeRbsp(nal)) {}

  bool bit(std::uint32_t* value) {
    if (position_ >= rbsp_.size() * 8) return false;
    *value = (rbsp_[position_ / 8] >> (7 - position_ % 8)) & 1u;
    ++position_;
    return true;
  }
  // Collects bits most significant first. A count of 0 succeeds with the value 0, which
  // exponentialGolomb needs for a code without leading zeros.
  bool bits(int count, std::uint32_t* value) {
    *value = 0;
    for (int i = 0; i < count; ++i) {
      std::uint32_t one = 0;
      if (!bit(&one)) return false;
      *value = (*value << 1) | one;
    }
    return true;
  }
  // Counts the zeros before the first 1, then reads that many more bits. For 00101 there are two
  // zeros and the rest is 01, giving 4 - 1 + 1 = 4.
  bool exponentialGolomb(std::uint32_t* value) {
    int leadingZeros = 0;
    std::uint32_t one = 0;
    while (true) {
      if (!bit(&one)) return false;
      if (one) break;
      // With 31 zeros the shift and the sum below still fit in 32 bits; a longer run is refused.
      if (++leadingZeros > 31) return false;
    }
    std::uint32_t rest = 0;
    if (!bits(leadingZeros, &rest)) return false;
    *value = (1u << leadingZeros) - 1 + rest;
    return true;
  }

 private:
  std::vector<std::uint8_t> rbsp_;
  std::size_t position_ = 0;
};

// The defaults stand for 4:2:0 at 8 bits, which is what a profile without these fields gets.
struct ChromaInfo {
  std::uint32_t chromaFormat = 1;
  std::uint32_t lumaDepthMinus8 = 0;
  std::uint32_t chromaDepthMinus8 = 0;
};

std::optional<ChromaInfo> readChromaInfo(const std::vector<std::uint8_t>& sps) {
  SpsReader reader(sps);
  std::uint32_t profile = 0, constraints = 0, level = 0, id = 0;
  if (!reader.bits(8, &profile) || !reader.bits(8, &constraints) || !reader.bits(8, &level) ||
      !reader.exponentialGolomb(&id))
    return std::nullopt;
  ChromaInfo info;
  switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128:
    case 138: case 139: case 134: case 135: {
      if (!reader.exponentialGolomb(&info.chromaFormat) || info.chromaFormat > 3) return std::nullopt;
      std::uint32_t separatePlanes = 0;
      // The flag is present for format 3 alone. Its value is not used, but its bit must be
      // consumed or the depths would be read one bit early.
      if (info.chromaFormat == 3 && !reader.bit(&separatePlanes)) return std::nullopt;
      if (!reader.exponentialGolomb(&info.lumaDepthMinus8) || !reader.exponentialGolomb(&info.chromaDepthMinus8) ||
          info.lumaDepthMinus8 > 6 || info.chromaDepthMinus8 > 6)
        return std::nullopt;
      break;
    }
    default:
      break;  // the others are 4:2:0 at 8 bits
  }
  return info;
}

}  // namespace

// ISO/IEC 14496-15, 5.3.3.1.
Result<std::vector<std::uint8_t>> buildAvcConfig(const FormatDescription& format) {
  std::vector<const std::vector<std::uint8_t>*> spsList, ppsList;
  for (const auto& set : format.parameterSets) {
    // The size is stored in 16 bits, so a larger set is refused here rather than cut short by the
    // cast below. A non-empty set also makes set[0] valid.
    if (set.empty() || set.size() > 0xffff) return Status{-EINVAL};
    std::uint8_t type = h264::nalType(set[0]);
    if (type == h264::kNalSps) {
      spsList.push_back(&set);
    } else if (type == h264::kNalPps) {
      ppsList.push_back(&set);
    } else {
      return Status{-EINVAL};
    }
  }
  // 5 bits count the SPSs; a picture needs at least one of each.
  if (spsList.empty() || spsList.size() > 31 || ppsList.empty() || ppsList.size() > 255) return Status{-EINVAL};
  const std::vector<std::uint8_t>& sps = *spsList.front();
  // The record copies bytes 1 to 3 of the SPS, after its NAL header byte.
  if (sps.size() < 4) return Status{-EINVAL};
  // The record can say 1, 2 or 4; samples keep whatever prefix they came with.
  if (format.nalLengthSize != 1 && format.nalLengthSize != 2 && format.nalLengthSize != 4) return Status{-EINVAL};
  auto chroma = readChromaInfo(sps);
  if (!chroma) return Status{-EINVAL};

  std::uint8_t profile = sps[1];
  // The fifth byte holds the prefix size minus one in its low two bits, the sixth the SPS count in
  // its low five: 4-byte prefixes and one SPS give 0xff and 0xe1.
  std::vector<std::uint8_t> record{1, profile, sps[2], sps[3],
                                   static_cast<std::uint8_t>(0xfc | (format.nalLengthSize - 1)),
                                   static_cast<std::uint8_t>(0xe0 | spsList.size())};
  for (const auto* set : spsList) {
    putBigEndian(record, static_cast<std::uint16_t>(set->size()));
    record.insert(record.end(), set->begin(), set->end());
  }
  record.push_back(static_cast<std::uint8_t>(ppsList.size()));
  for (const auto* set : ppsList) {
    putBigEndian(record, static_cast<std::uint16_t>(set->size()));
    record.insert(record.end(), set->begin(), set->end());
  }
  if (profile == 100 || profile == 110 || profile == 122 || profile == 144) {
    record.push_back(static_cast<std::uint8_t>(0xfc | chroma->chromaFormat));
    record.push_back(static_cast<std::uint8_t>(0xf8 | chroma->lumaDepthMinus8));
    record.push_back(static_cast<std::uint8_t>(0xf8 | chroma->chromaDepthMinus8));
    record.push_back(0);  // no SPS extensions
  }
  return record;
}


}  // namespace zorvane
