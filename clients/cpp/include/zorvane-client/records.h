// The record stream a parent writes to the encoder's standard input: a
// 16-byte big-endian header (length u32, width u16, height u16, id u64), then
// the payload. A command record has width, height and id 0.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace zorvane::client {

constexpr std::size_t kRecordHeaderBytes = 16;

// The frame sizes the encoder takes (anything else ends it with an error):
// both sides even, 2 to 1920, the shorter at most 1080, at most 1920 x 1080
// pixels.
bool isAcceptedFrameSize(int width, int height);

// Any header, valid or not, for tests of the reader's checks.
std::vector<std::uint8_t> recordHeader(std::uint32_t length, std::uint16_t width, std::uint16_t height,
                                       std::uint64_t id);

// Header with length = rgba.size(), then the pixels. Nothing is checked, so a
// test can send a frame whose length does not match its size.
std::vector<std::uint8_t> frameRecord(std::uint16_t width, std::uint16_t height, std::uint64_t id,
                                      std::span<const std::uint8_t> rgba);

std::vector<std::uint8_t> commandRecord(std::string_view json);

// Appends instead of returning, so a writer can reuse one buffer per frame.
void appendRecordHeader(std::vector<std::uint8_t>& out, std::uint32_t length, std::uint16_t width,
                        std::uint16_t height, std::uint64_t id);

}  // namespace zorvane::client
