#include "codec/sps_timing.h"

#include <cstddef>

#include "media/h264.h"

namespace zorvane {
namespace {

std::vector<std::uint8_t> escape(std::uint8_t header, const std::vector<std::uint8_t>& rbsp) {
  std::vector<std::uint8_t> nal{header};
  int zeros = 0;
  for (std::uint8_t byte : rbsp) {
    if (zeros >= 2 && byte <= 3) {
      nal.push_back(3);
      zeros = 0;
    }
    zeros = byte == 0 ? zeros + 1 : 0;
    nal.push_back(byte);
  }
  return nal;
}

class BitReader {
 public:
  explicit BitReader(const std::vector<std::uint8_t>& data) : data_(data) {}

  bool failed() const { return failed_; }
  std::size_t position() const { return position_; }

  std::uint32_t bits(int count) {
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i) value = (value << 1) | bit();
    return value;
  }
  std::uint32_t bit() {
    if (position_ >= data_.size() * 8) {
      failed_ = true;
      return 0;
    }
    const std::uint32_t value = (data_[position_ / 8] >> (7 - position_ % 8)) & 1;
    ++position_;
    return value;
  }
  std::uint32_t ue() {
    int leadingZeros = 0;
    while (!failed_ && bit() == 0) {
      if (++leadingZeros > 31) failed_ = true;
    }
    if (failed_) return 0;
    return ((1u << leadingZeros) - 1) + bits(leadingZeros);
  }
  std::int32_t se() {
    const std::uint32_t code = ue();
    return (code & 1) ? static_cast<std::int32_t>((code + 1) / 2) : -static_cast<std::int32_t>(code / 2);
  }

 private:
  const std::vector<std::uint8_t>& data_;
  std::size_t position_ = 0;
  bool failed_ = false;
};

void skipScalingList(BitReader& reader, int size) {
  int last = 8;
  int next = 8;
  for (int j = 0; j < size && !reader.failed(); ++j) {
    if (next != 0) next = (last + reader.se() + 256) % 256;
    last = next == 0 ? last : next;
  }
}

bool hasChromaFields(std::uint32_t profile) {
  switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138: case 139:
    case 134: case 135:
      return true;
    default:
      return false;
  }
}

constexpr std::uint8_t kNalTypeMask = 0x1f;
constexpr std::uint8_t kNalSps = 7;

}  // namespace

std::optional<std::vector<std::uint8_t>> withoutFixedFrameRate(const std::vector<std::uint8_t>& sps) {
  if (sps.size() < 4 || (sps[0] & kNalTypeMask) != kNalSps) return std::nullopt;
  std::vector<std::uint8_t> rbsp = h264::unescapeRbsp(sps);
  BitReader r(rbsp);
  const std::uint32_t profile = r.bits(8);
  r.bits(16);  // constraint flags, level
  r.ue();      // seq_parameter_set_id
  if (hasChromaFields(profile)) {
    const std::uint32_t chromaFormat = r.ue();
    if (chromaFormat == 3) r.bit();
    r.ue();
    r.ue();
    r.bit();
    if (r.bit()) {  // seq_scaling_matrix_present_flag
      for (int i = 0; i < (chromaFormat != 3 ? 8 : 12); ++i) {
        if (r.bit()) skipScalingList(r, i < 6 ? 16 : 64);
      }
    }
  }
  r.ue();  // log2_max_frame_num_minus4
  const std::uint32_t pocType = r.ue();
  if (pocType == 0) {
    r.ue();
  } else if (pocType == 1) {
    r.bit();
    r.se();
    r.se();
    const std::uint32_t cycle = r.ue();
    if (cycle > 255) return std::nullopt;
    for (std::uint32_t i = 0; i < cycle; ++i) r.se();
  }
  r.ue();   // max_num_ref_frames
  r.bit();  // gaps_in_frame_num_value_allowed_flag
  r.ue();
  r.ue();
  if (!r.bit()) r.bit();  // frame_mbs_only_flag, mb_adaptive_frame_field_flag
  r.bit();                // direct_8x8_inference_flag
  if (r.bit()) {          // frame_cropping_flag
    for (int i = 0; i < 4; ++i) r.ue();
  }
  if (r.failed()) return std::nullopt;
  if (!r.bit()) return sps;  // no VUI, no timing
  if (r.bit() && r.bits(8) == 255) r.bits(32);  // aspect ratio, extended SAR
  if (r.bit()) r.bit();                          // overscan
  if (r.bit()) {                                 // video signal type
    r.bits(4);
    if (r.bit()) r.bits(24);  // colour description
  }
  if (r.bit()) {  // chroma location
    r.ue();
    r.ue();
  }
  if (!r.bit()) return r.failed() ? std::nullopt : std::optional(sps);  // timing_info_present_flag
  r.bits(32);
  r.bits(32);
  const std::size_t flag = r.position();
  if (r.bit() == 0 || r.failed()) return r.failed() ? std::nullopt : std::optional(sps);
  rbsp[flag / 8] &= static_cast<std::uint8_t>(~(0x80u >> (flag % 8)));
  return escape(sps[0], rbsp);
}

}  // namespace zorvane
