/*
 * Moves whole files between disk and memory for tests, the byte-vector calls going through the
 * string ones, and lists a directory's entry names.
 */
#include "support/files.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace zorvane::test {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A stream that failed to open compares equal to the end iterator at once, which gives the empty
  // string.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> readBytes(const std::string& path) {
  std::string text = readFile(path);
  return {text.begin(), text.end()};
}

void writeFile(const std::string& path, std::string_view text) {
  // The temporary stream closes at the end of this statement, so the bytes are flushed before the
  // function returns.
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(text.size()));
}

void writeBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  writeFile(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::vector<std::string> filesIn(const std::string& directory) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(directory, ignored))
    names.push_back(entry.path().filename().string());
  // Directory iteration has no specified order, so sorting lets tests compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace zorvane::test
