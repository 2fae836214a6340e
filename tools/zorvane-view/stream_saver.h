// Saves the received stream to a file. Raw Annex B H.264 has no time stamps,
// so players assume the rate its SPS names and the stream plays too fast;
// Matroska and MP4 files get each frame's arrival time as its time stamp and
// play at the speed the frames came.
#pragma once

#include <memory>
#include <string>

#include "zorvane-client/packet.h"

namespace zorvane::client {

class StreamSaver {
 public:
  virtual ~StreamSaver() = default;
  // `receivedAt`: CLOCK_MONOTONIC seconds at which the whole packet had
  // arrived. False, with `error` set, when the file cannot take it; the
  // packet is malformed or the disk failed, and the saver is then done.
  virtual bool write(const Packet& packet, double receivedAt, std::string& error) = 0;
  // Completes the file (a container's index); nothing is written after it.
  virtual bool finish(std::string& error) = 0;
};

enum class SaveFormat { kAnnexB, kMatroska, kMp4 };

// By the name's extension: ".mkv" and ".mp4" (".mov", ".m4v") are
// containers, anything else ("-" is standard output) raw H.264.
SaveFormat saveFormatForPath(const std::string& path);

// Absent, with `error` set, when the file cannot be created.
std::unique_ptr<StreamSaver> openStreamSaver(const std::string& path, std::string& error);

// The avcC decoder configuration record (ISO/IEC 14496-15) for one SPS and
// PPS, with 4-byte NAL lengths: what containers and WebCodecs take as the
// stream's description.
std::vector<std::uint8_t> avcDecoderConfiguration(const StreamConfiguration& configuration);

}  // namespace zorvane::client
