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
// num_units_in_tick, time_scale and fixed_frame_rate_flag.
constexpr std::size_t kTimingBits = 32 + 32 + 1;

// Where the VUI's timing_info_present_flag sits in an SPS's RBSP, as a bit
// position, and whether it is set; absent when the SPS has no VUI.
struct TimingPlace {
  std::size_t flag = 0;
  bool present = false;
};

// Walks the SPS fields up to the timing flag. Outer nullopt: the bytes cannot
// be read as an SPS.
std::optional<std::optional<TimingPlace>> locateTiming(const std::vector<std::uint8_t>& rbsp) {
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
  if (!r.bit()) return std::optional<TimingPlace>();  // no VUI, no timing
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
  TimingPlace place;
  place.flag = r.position();
  place.present = r.bit() != 0;
  if (place.present) {
    r.bits(32);  // num_units_in_tick
    r.bits(32);  // time_scale
    r.bit();     // fixed_frame_rate_flag
  }
  if (r.failed()) return std::nullopt;
  return std::optional<TimingPlace>(place);
}

// The position just past the last payload bit: the RBSP ends in a stop bit
// (a one) and zeros. Absent when there is no stop bit.
std::optional<std::size_t> stopBit(const std::vector<std::uint8_t>& rbsp) {
  for (std::size_t byte = rbsp.size(); byte-- > 0;) {
    if (rbsp[byte] == 0) continue;
    int zeros = 0;
    while (((rbsp[byte] >> zeros) & 1) == 0) ++zeros;
    return byte * 8 + (7 - zeros);
  }
  return std::nullopt;
}

bool bitAt(const std::vector<std::uint8_t>& data, std::size_t position) {
  return (data[position / 8] >> (7 - position % 8)) & 1;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> withoutFixedFrameRate(const std::vector<std::uint8_t>& sps) {
  if (sps.size() < 4 || (sps[0] & kNalTypeMask) != kNalSps) return std::nullopt;
  std::vector<std::uint8_t> rbsp = h264::unescapeRbsp(sps);
  const auto place = locateTiming(rbsp);
  if (!place) return std::nullopt;
  if (!*place || !(*place)->present) return sps;
  const std::size_t flag = (*place)->flag + kTimingBits;  // fixed_frame_rate_flag, the last timing bit
  if (!bitAt(rbsp, flag)) return sps;
  rbsp[flag / 8] &= static_cast<std::uint8_t>(~(0x80u >> (flag % 8)));
  return escape(sps[0], rbsp);
}

std::optional<std::vector<std::uint8_t>> withoutTiming(const std::vector<std::uint8_t>& sps) {
  if (sps.size() < 4 || (sps[0] & kNalTypeMask) != kNalSps) return std::nullopt;
  const std::vector<std::uint8_t> rbsp = h264::unescapeRbsp(sps);
  const auto place = locateTiming(rbsp);
  if (!place) return std::nullopt;
  if (!*place || !(*place)->present) return sps;
  const auto stop = stopBit(rbsp);
  const std::size_t flag = (*place)->flag;
  if (!stop || *stop <= flag + kTimingBits) return std::nullopt;
  // The bits before the flag, a cleared flag, then everything after the
  // timing fields (the HRD, picture-structure and bitstream-restriction
  // fields, unchanged) up to and with the stop bit, padded to a byte.
  std::vector<std::uint8_t> rewritten((*stop + 1 - kTimingBits + 7) / 8, 0);
  std::size_t out = 0;
  const auto put = [&rewritten, &out](bool bit) {
    if (bit) rewritten[out / 8] |= static_cast<std::uint8_t>(0x80u >> (out % 8));
    ++out;
  };
  for (std::size_t in = 0; in < flag; ++in) put(bitAt(rbsp, in));
  put(false);
  for (std::size_t in = flag + 1 + kTimingBits; in <= *stop; ++in) put(bitAt(rbsp, in));
  return escape(sps[0], rewritten);
}

}  // namespace zorvane
