// Files as the tests look at them: whole contents and directory listings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zorvane::test {

// The whole file; empty when it cannot be read.
std::string readFile(const std::string& path);
std::vector<std::uint8_t> readBytes(const std::string& path);
// Replaces the file's contents.
void writeFile(const std::string& path, std::string_view text);
void writeBytes(const std::string& path, const std::vector<std::uint8_t>& bytes);
// The names in a directory, sorted; empty when it cannot be read.
std::vector<std::string> filesIn(const std::string& directory);

}  // namespace zorvane::test
