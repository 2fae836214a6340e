/*
 * Makes H.264 test material with libx264 and reads finished movies back through independent
 * programs, so a test can compare what went in with what players show. Synthetic pictures get
 * uneven capture times and go through the encoder, and the outputs are stored in decode order with
 * times rebased to start at 0. For the reading side, ffprobe, ffmpeg, GStreamer and mediainfo run
 * one after another on the same path. A failing tool does not stop the later ones; the result
 * keeps the first failure's text. GStreamer's nanoseconds are converted to 1/60000 s, the unit the
 * clip's times use.
 */
#include "support/reordered_clip.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>
#include <stdint.h>  // x264.h needs it first
#include <x264.h>

#include <nlohmann/json.hpp>

#include "support/ffprobe.h"
#include "support/h264_clip.h"

namespace zorvane::test {

namespace {

constexpr int kFrames = 60;

ReorderedClip encodeReordered() {
  x264_param_t param;
  // No zerolatency: its lookahead and B-frames are what reorder pictures.
  EXPECT_EQ(x264_param_default_preset(&param, "superfast", nullptr), 0);
  param.i_log_level = X264_LOG_NONE;
  // One thread, so the output does not vary with the machine's core count.
  param.i_threads = 1;
  param.i_width = kClipWidth;
  param.i_height = kClipHeight;
  param.i_csp = X264_CSP_I420;
  param.i_fps_num = 30;
  param.i_fps_den = 1;
  // Capture times in movie units, as the take's session stamps its pictures.
  param.i_timebase_num = 1;
  param.i_timebase_den = 60000;
  // Without this x264 takes its time base from the frame rate, and the uneven i_pts values would
  // no longer count as 1/60000 s.
  param.b_vfr_input = 1;
  param.i_keyint_max = 20;
  param.i_keyint_min = 20;
  // The jumping square must not earn a keyframe of its own: they come from the interval alone, at
  // pictures 0, 20 and 40.
  param.i_scenecut_threshold = 0;
  param.i_bframe = 3;
  // The middle B-frame becomes a reference and is decoded before its neighbours: pictures shown as
  // 1 2 3 4 are decoded as 4 2 1 3.
  param.i_bframe_pyramid = X264_B_PYRAMID_NORMAL;
  param.i_bframe_adaptive = X264_B_ADAPT_NONE;  // B-frames for certain, not as x264 judges the pictures
  param.b_repeat_headers = 0;
  // NAL units carry a length in front instead of a start code, as samples in a movie file do.
  param.b_annexb = 0;
  param.rc.i_rc_method = X264_RC_ABR;
  param.rc.i_bitrate = 800;
  EXPECT_EQ(x264_param_apply_profile(&param, "high"), 0);
  x264_t* encoder = x264_encoder_open(&param);
  EXPECT_NE(encoder, nullptr);
  ReorderedClip clip;
  // EXPECT_NE does not leave the function, so a null encoder has to stop here; the caller gets an
  // empty clip.
  if (!encoder) return clip;

  std::shared_ptr<const FormatDescription> format = clipFormat(encoder);
  clip.format = format;
  x264_nal_t* nals = nullptr;
  int count = 0;

  // 1/30 s apart, but every seventh frame 7 ms late and every eleventh one
  // 5 ms early, as a camera's capture times come.
  std::int64_t time = 0;
  for (int frame = 0; frame < kFrames; ++frame) {
    // A late or early step moves all later times too: frame 6 is at 12000 and frame 7 at 14420;
    // frame 10 is at 20420 and frame 11 at 22120. The step stays positive, so times strictly
    // increase.
    std::int64_t step = 2000 + (frame % 7 == 6 ? 420 : 0) - (frame % 11 == 10 ? 300 : 0);
    clip.captureTimes.push_back(time);
    time += step;
  }

  struct Out {
    EncodedSample sample;
    std::int64_t pts, dts;
  };
  std::vector<Out> outputs;
  auto take = [&](int size, const x264_picture_t& output) {
    // Zero means x264 is still holding pictures back, negative means an error. Neither adds an
    // output, so a lost picture shows up in the count check at the end.
    if (size <= 0) return;
    EncodedSample sample;
    // x264 lays the NAL units of one picture end to end, so `size` bytes from the first payload
    // cover them all. They are copied because the next encode call may reuse that memory.
    sample.data = std::make_shared<const std::vector<std::uint8_t>>(nals[0].p_payload, nals[0].p_payload + size);
    sample.format = format;
    sample.timescale = 60000;
    sample.presentationValue = output.i_pts;
    sample.decodeValue = output.i_dts;
    sample.keyframe = output.b_keyframe != 0;
    outputs.push_back(Out{std::move(sample), output.i_pts, output.i_dts});
  };

  x264_picture_t picture, output;
  x264_picture_alloc(&picture, X264_CSP_I420, kClipWidth, kClipHeight);
  std::uint32_t noise = 4321;
  for (int frame = 0; frame < kFrames; ++frame) {
    // A moving gradient with noise and a bright square that jumps, so that
    // each picture is told apart from its neighbours once decoded.
    for (int y = 0; y < kClipHeight; ++y) {
      for (int x = 0; x < kClipWidth; ++x) {
        // Unsigned wraparound and the fixed seed give the same pictures on every run. The top
        // three bits add 0 to 7, so the background reaches at most 206 and the square at 250
        // stands out.
        noise = noise * 1103515245u + 12345u;
        // The square fills one 20-pixel cell: frame 17 puts it in column 1, row 8. The pair of
        // remainders repeats only after 144 frames, so no two pictures share a place.
        bool square = x / 20 == frame % 16 && y / 20 == frame % 9;
        picture.img.plane[0][y * picture.img.i_stride[0] + x] =
            square ? 250 : static_cast<std::uint8_t>((x + 2 * y + frame * 6) % 200 + (noise >> 29));
      }
    }
    // Each chroma plane is flat and one step higher per frame, from 110 to 169 in the first and
    // 140 to 199 in the second.
    for (int plane = 1; plane < 3; ++plane)
      for (int y = 0; y < kClipHeight / 2; ++y)
        std::memset(picture.img.plane[plane] + y * picture.img.i_stride[plane], 80 + plane * 30 + frame, kClipWidth / 2);
    picture.i_pts = clip.captureTimes[static_cast<std::size_t>(frame)];
    picture.i_type = X264_TYPE_AUTO;
    // `output` is bound by reference, so `take` reads what this call has just written.
    take(x264_encoder_encode(encoder, &nals, &count, &picture, &output), output);
  }
  while (x264_encoder_delayed_frames(encoder) > 0) take(x264_encoder_encode(encoder, &nals, &count, nullptr, &output), output);
  x264_picture_clean(&picture);
  x264_encoder_close(encoder);

  EXPECT_EQ(outputs.size(), static_cast<std::size_t>(kFrames));
  if (outputs.empty()) return clip;
  // x264's first decode time lies before the first capture time by the
  // reordering delay; the writer's decode times start at 0.
  const std::int64_t shift = -outputs.front().dts;
  clip.presentationDelay = outputs.front().pts - outputs.front().dts;
  for (Out& out : outputs) {
    ReorderedSample sample;
    sample.sample = std::move(out.sample);
    // If the first picture has pts 0 and dts -4000, shift and presentationDelay are both 4000 and
    // its decodeTime is 0. The sample's own decodeValue stays unshifted.
    sample.decodeTime = out.dts + shift;
    sample.compositionOffset = out.pts - out.dts;
    sample.presentation = out.pts;
    clip.samples.push_back(std::move(sample));
  }
  return clip;
}

}  // namespace

const ReorderedClip& reorderedClip() {
  // Failed expectations inside the encoding are reported in whichever test calls first; later
  // callers get the same clip without them.
  static const ReorderedClip clip = encodeReordered();
  return clip;
}

}  // namespace zorvane::test

namespace zorvane::test {
namespace {

constexpr std::int64_t kTicksPerSecond = 60000;

// GStreamer's "h:mm:ss.nnnnnnnnn" as nanoseconds; -1 when it is not one.
std::int64_t clockNanoseconds(const std::string& text) {
  unsigned hours = 0, minutes = 0, seconds = 0;
  char fraction[16] = {};
  if (std::sscanf(text.c_str(), "%u:%u:%u.%9[0-9]", &hours, &minutes, &seconds, fraction) != 4) return -1;
  std::string digits = fraction;
  // Digits are padded on the right because they are a fraction: "5" becomes 500000000 ns, not 5.
  digits.resize(9, '0');
  return ((hours * 60ll + minutes) * 60 + seconds) * 1000000000ll + std::stoll(digits);
}

std::int64_t nanosecondsToTicks(std::int64_t nanoseconds) {
  // Rounding restores the exact tick: 2000 ticks are printed as 33333333 ns, which comes back as
  // 1999.99998 and would truncate to 1999.
  return std::llround(static_cast<double>(nanoseconds) * kTicksPerSecond / 1e9);
}

// The number after `key` in `text` from `from` on, or nullopt.
std::optional<std::uint64_t> numberAfter(const std::string& text, const std::string& key, std::size_t from = 0) {
  // A `from` of npos finds nothing, so a missing anchor gives nullopt instead of a match elsewhere
  // in the text.
  std::size_t at = text.find(key, from);
  if (at == std::string::npos) return std::nullopt;
  return std::strtoull(text.c_str() + at + key.size(), nullptr, 10);
}

// framecrc lines: "0, pts, dts, duration, size, crc".
std::vector<PlayedMovie::Picture> framecrcPictures(const std::string& out) {
  std::vector<PlayedMovie::Picture> pictures;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    long long stream = 0, pts = 0;
    char crc[32] = {};
    // Skipped fields are not counted by sscanf, so 3 means the line was read through to its
    // checksum; lines of another shape are dropped.
    if (std::sscanf(line.c_str(), "%lld, %lld, %*d, %*d, %*d, %31s", &stream, &pts, crc) == 3)
      pictures.push_back(PlayedMovie::Picture{pts, crc});
  }
  return pictures;
}

}  // namespace

PlayedMovie playMovie(const std::string& path) {
  PlayedMovie played;
  auto fail = [&](const std::string& what) {
    if (played.error.empty()) played.error = what;
  };
  ToolOutput probe = runTool({"ffprobe", "-v", "error", "-of", "json", "-count_frames", "-show_streams",
                              "-show_packets", "-show_entries",
                              "packet=pts,dts,flags:stream=start_time,duration_ts,nb_frames,nb_read_frames",
                              "file:" + path});
  // With exceptions off, unreadable output gives a discarded value, which the is_object() test
  // below rejects.
  auto json = nlohmann::json::parse(probe.out, nullptr, false);
  if (!probe.ran || probe.exitCode != 0 || !json.is_object() || !json.contains("streams") ||
      json["streams"].size() != 1) {
    fail("ffprobe: " + probe.failure + probe.err);
  } else {
    const auto& stream = json["streams"][0];
    played.startTime = stream.value("start_time", "");
    played.durationTs = stream.value("duration_ts", std::int64_t{-1});
    // ffprobe prints these counts as strings, hence the conversion; an absent one becomes -1.
    played.listedFrames = std::atoll(stream.value("nb_frames", "-1").c_str());
    played.readFrames = std::atoll(stream.value("nb_read_frames", "-1").c_str());
    for (const auto& packet : json.value("packets", nlohmann::json::array())) {
      std::string flags = packet.value("flags", "");
      played.packets.push_back(PlayedMovie::Packet{packet.value("pts", std::int64_t{-1}),
                                                   packet.value("dts", std::int64_t{-1}),
                                                   flags.find('K') != std::string::npos,
                                                   flags.find('D') != std::string::npos});
    }
  }

  ToolOutput decode = runTool({"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-xerror", "-err_detect", "explode",
                               "-i", "file:" + path, "-enc_time_base", "-1", "-f", "framecrc", "-"});
  // At this log level ffmpeg prints only errors, so text on stderr fails the check even when the
  // exit code is 0.
  if (!decode.ran || decode.exitCode != 0 || !decode.err.empty())
    fail("ffmpeg: " + decode.failure + decode.err + " exit " + std::to_string(decode.exitCode));
  played.decoded = framecrcPictures(decode.out);

  ToolOutput gst = runTool({"gst-launch-1.0", "-v", "filesrc", "location=" + path, "!", "qtdemux", "!", "h264parse",
                            "!", "avdec_h264", "!", "fakesink", "silent=false"});
  if (!gst.ran || gst.exitCode != 0 || gst.err.find("ERROR") != std::string::npos) {
    fail("gst-launch-1.0: " + gst.failure + gst.err);
  } else {
    // The segment qtdemux starts the pictures in, then each picture's time.
    std::size_t segment = gst.out.find("GstEventSegment");
    auto startValue = numberAfter(gst.out, "start=(guint64)", segment);
    auto stop = numberAfter(gst.out, "stop=(guint64)", segment);
    if (segment == std::string::npos || !startValue || !stop) fail("gst-launch-1.0 printed no segment");
    // Picture times are counted from here, so one at the segment's start becomes 0. A missing
    // start is already recorded as a failure, and 0 merely lets the loop go on.
    const auto start = static_cast<std::int64_t>(startValue.value_or(0));
    // An open-ended segment stops at GST_CLOCK_TIME_NONE.
    if (stop && *stop != UINT64_MAX && *stop >= static_cast<std::uint64_t>(start))
      played.gstreamerSegment = nanosecondsToTicks(static_cast<std::int64_t>(*stop) - start);
    std::istringstream lines(gst.out);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.find("chain") == std::string::npos || line.find("(fakesink0:sink)") == std::string::npos) continue;
      std::size_t at = line.find("pts: ");
      if (at == std::string::npos) continue;
      // The 5 skips "pts: " and the text runs up to the next comma.
      std::int64_t pts = clockNanoseconds(line.substr(at + 5, line.find(',', at) - at - 5));
      if (pts < 0) {
        fail("gst-launch-1.0 printed a picture with no time: " + line);
        continue;
      }
      played.gstreamerPictures.push_back(nanosecondsToTicks(pts - start));
    }
  }

  ToolOutput info = runTool({"mediainfo", "--Inform=Video;%FrameCount% %Duration%", path});
  if (!info.ran || info.exitCode != 0) {
    fail("mediainfo: " + info.failure + info.err);
  } else {
    std::istringstream words(info.out);
    // Empty output leaves the count at -1 and the duration empty.
    words >> played.mediainfoFrames >> played.mediainfoDuration;
  }
  return played;
}

PlayedMovie::Picture firstPictureAfterSeek(const std::string& path, std::int64_t at, std::string* error) {
  char seconds[32];
  // Six decimals are within half a microsecond of the wanted time, far less than one tick of about
  // 16.7 microseconds.
  std::snprintf(seconds, sizeof seconds, "%.6f", static_cast<double>(at) / kTicksPerSecond);
  ToolOutput tool = runTool({"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-xerror", "-err_detect", "explode",
                             "-ss", seconds, "-i", "file:" + path, "-copyts", "-enc_time_base", "-1", "-frames:v", "1",
                             "-f", "framecrc", "-"});
  std::vector<PlayedMovie::Picture> pictures = framecrcPictures(tool.out);
  if (!tool.ran || tool.exitCode != 0 || !tool.err.empty() || pictures.size() != 1) {
    *error = "ffmpeg -ss " + std::string(seconds) + ": " + tool.failure + tool.err;
    // The empty picture has pts 0, which is also a real time, so the caller has to look at
    // `error`, which is written only on failure.
    return {};
  }
  return pictures[0];
}

}  // namespace zorvane::test
