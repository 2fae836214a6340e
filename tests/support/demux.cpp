/*
 * Opens a movie with libavformat and copies each packet of its single stream into memory, with
 * times rescaled to the movie time base.
 */
#include "support/demux.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include "mp4/movie_writer.h"  // kMovieTimescale

namespace zorvane::test {

std::vector<DemuxedPacket> demux(const std::string& path) {
  std::vector<DemuxedPacket> packets;
  AVFormatContext* input = nullptr;
  if (avformat_open_input(&input, path.c_str(), nullptr, nullptr) < 0) return packets;
  // A file with several streams yields an empty list too.
  if (avformat_find_stream_info(input, nullptr) >= 0 && input->nb_streams == 1) {
    AVRational timeBase = input->streams[0]->time_base;
    AVPacket* packet = av_packet_alloc();
    while (av_read_frame(input, packet) >= 0) {
      // Copied, since the unref releases the packet's buffer. In a 1/30 time base, pts 2 becomes
      // 4000.
      packets.push_back({std::vector<std::uint8_t>(packet->data, packet->data + packet->size),
                         av_rescale_q(packet->pts, timeBase, AVRational{1, static_cast<int>(kMovieTimescale)}),
                         (packet->flags & AV_PKT_FLAG_KEY) != 0});
      av_packet_unref(packet);
    }
    av_packet_free(&packet);
  }
  avformat_close_input(&input);
  return packets;
}

}  // namespace zorvane::test
