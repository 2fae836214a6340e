// The box structure of a movie file as a reader walks it from the top:
// what is reachable there, and what is hidden inside other boxes.
#pragma once

#include <string>
#include <vector>

namespace zorvane::test {

// Types of the top-level boxes, in order; empty if the file does not parse.
std::vector<std::string> topLevelBoxes(const std::string& path);
// Types of the children of the top-level moov boxes, in order.
std::vector<std::string> movieChildren(const std::string& path);
// Types in the sample table (stbl) of the top-level moov's first track.
std::vector<std::string> sampleTables(const std::string& path);

}  // namespace zorvane::test
