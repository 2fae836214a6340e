/*
 * Lists the box types found at several depths of an MP4 file, so tests can check its layout. Each
 * query first loads the file's structure without the media data, then walks down from the top
 * level. A box that is absent or cannot be parsed gives a short or empty list, not an error.
 */
#include "support/mp4_boxes.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "platform/big_endian.h"
#include "mp4/mp4_box.h"

namespace zorvane::test {
namespace {

// The top-level boxes with the media data left out: a file may be large,
// and sparse, and only its structure is wanted.
std::vector<std::uint8_t> bytesOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> structure;
  std::uint8_t head[16];
  while (in.read(reinterpret_cast<char*>(head), 8)) {
    std::uint64_t size = loadBigEndian<std::uint32_t>(head);
    std::size_t header = 8;
    // A 32-bit size of 1 means the real size follows the type as 64 bits, making the header 16
    // bytes long.
    if (size == 1) {
      if (!in.read(reinterpret_cast<char*>(head + 8), 8)) break;
      size = loadBigEndian<std::uint64_t>(head + 8);
      header = 16;
    }
    // A size of 0, which in MP4 means "to the end of the file", also stops the scan here. Going on
    // would make size - header wrap around.
    if (size < header) break;
    bool media = std::equal(head + 4, head + 8, "mdat");
    // The media box is kept as a plain 8-byte header with no payload.
    if (media) {
      std::uint8_t empty[8] = {0, 0, 0, 8, 'm', 'd', 'a', 't'};
      structure.insert(structure.end(), empty, empty + 8);
      // The header is already read, so only the payload is skipped: a box of 1016 bytes with a
      // 16-byte header moves on by 1000.
      in.seekg(static_cast<std::streamoff>(size - header), std::ios::cur);
      continue;
    }
    std::size_t at = structure.size();
    structure.resize(at + size);
    std::copy(head, head + header, structure.begin() + static_cast<std::ptrdiff_t>(at));
    // When the file ends inside a box, the box keeps its declared size with zeros in place of the
    // unread bytes, and the scan ends.
    if (!in.read(reinterpret_cast<char*>(structure.data() + at + header), static_cast<std::streamsize>(size - header)))
      break;
  }
  return structure;
}

std::string name(const mp4::FourCC& type) { return std::string(type.begin(), type.end()); }

}  // namespace

std::vector<std::string> topLevelBoxes(const std::string& path) {
  std::vector<std::uint8_t> bytes = bytesOf(path);
  std::vector<std::string> types;
  auto boxes = mp4::children(bytes);
  if (!boxes) return types;
  for (const auto& box : *boxes) types.push_back(name(box.type));
  return types;
}

std::vector<std::string> movieChildren(const std::string& path) {
  std::vector<std::uint8_t> bytes = bytesOf(path);
  std::vector<std::string> types;
  auto boxes = mp4::children(bytes);
  if (!boxes) return types;
  for (const auto& box : *boxes) {
    if (box.type != mp4::fourcc("moov")) continue;
    // A movie box whose contents do not parse adds no names.
    if (auto inside = mp4::children(box.payload))
      for (const auto& child : *inside) types.push_back(name(child.type));
  }
  return types;
}

std::vector<std::string> sampleTables(const std::string& path) {
  std::vector<std::uint8_t> bytes = bytesOf(path);
  std::vector<std::string> types;
  auto moov = mp4::child(bytes, mp4::fourcc("moov"));
  if (!moov) return types;
  std::span<const std::uint8_t> inside = moov->payload;
  // The sample tables sit four levels below moov, and each pass narrows the view to the next
  // container's payload.
  for (const char* type : {"trak", "mdia", "minf", "stbl"}) {
    auto box = mp4::child(inside, mp4::FourCC{type[0], type[1], type[2], type[3]});
    if (!box) return types;
    inside = box->payload;
  }
  if (auto tables = mp4::children(inside))
    for (const auto& table : *tables) types.push_back(name(table.type));
  return types;
}

}  // namespace zorvane::test
