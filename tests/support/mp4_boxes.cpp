#include "support/mp4_boxes.h"

#include <fstream>
#include <iterator>

#include "platform/mp4_box.h"

namespace zorvane::test {
namespace {

std::vector<std::uint8_t> bytesOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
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
    if (auto inside = mp4::children(box.payload))
      for (const auto& child : *inside) types.push_back(name(child.type));
  }
  return types;
}

}  // namespace zorvane::test
