// Real H.264 with B-frames from libx264, as a take's session with B-frames
// gives it: pictures in decode order, each with the capture time it was
// given and the decode time x264 chose, at irregular capture spacing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "media/encoded_sample.h"

namespace zorvane::test {

struct ReorderedSample {
  EncodedSample sample;
  // In 1/60000 s, as MovieWriter::append takes them: decodeTime starts at 0
  // and grows; the picture is shown at decodeTime + compositionOffset -
  // ReorderedClip::presentationDelay, its capture time, `presentation`.
  std::int64_t decodeTime = 0;
  std::int64_t compositionOffset = 0;
  std::int64_t presentation = 0;
};

struct ReorderedClip {
  std::shared_ptr<const FormatDescription> format;
  std::vector<ReorderedSample> samples;  // decode order
  std::int64_t presentationDelay = 0;    // the first sample's offset
  // Each picture's capture time, in capture (presentation) order; the first
  // is 0.
  std::vector<std::int64_t> captureTimes;
};

// 60 pictures of 320x180 High with up to three B-frames, an IDR picture
// every 20, captured mostly 1/30 s apart with some frames late and some
// early; encoded once per process.
const ReorderedClip& reorderedClip();

}  // namespace zorvane::test

namespace zorvane::test {

// What readers that know nothing of the writer make of a movie, in 1/60000 s.
struct PlayedMovie {
  std::string error;  // empty when every reader ran and was understood
  // ffprobe: the packets in file order, the stream's timing and counts.
  struct Packet {
    std::int64_t pts = 0;
    std::int64_t dts = 0;
    bool keyframe = false;
    bool discarded = false;  // outside the edit: decoded, never shown
  };
  std::vector<Packet> packets;
  std::string startTime;  // seconds, as ffprobe prints them
  std::int64_t durationTs = -1;
  std::int64_t listedFrames = -1;  // nb_frames; -1 for fragments
  std::int64_t readFrames = -1;    // nb_read_frames
  // ffmpeg, decoding strictly (-xerror -err_detect explode): each picture's
  // presentation time and checksum, in presentation order.
  struct Picture {
    std::int64_t pts = 0;
    std::string crc;
  };
  std::vector<Picture> decoded;
  // GStreamer (qtdemux, h264parse, avdec_h264): each decoded picture's time
  // in the segment qtdemux starts (its edit), and the segment's length, -1
  // when it is open-ended.
  std::vector<std::int64_t> gstreamerPictures;
  std::int64_t gstreamerSegment = -1;
  // mediainfo.
  std::int64_t mediainfoFrames = -1;
  std::string mediainfoDuration;  // milliseconds
};

PlayedMovie playMovie(const std::string& path);

// The picture ffmpeg shows first after seeking to `at` (1/60000 s) with -ss
// before the input, timestamps kept: its time and checksum.
PlayedMovie::Picture firstPictureAfterSeek(const std::string& path, std::int64_t at, std::string* error);

}  // namespace zorvane::test
