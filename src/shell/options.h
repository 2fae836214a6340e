// The configuration: command line and environment only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zorvane {

struct Configuration {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::string token;
  int previewWidth = 640;
  int previewHeight = 360;
  bool exactPreviewDimensions = false;
  // The shared frame pool and its release counters, descriptors the parent
  // left open for us; both or neither. -1: frames come through the pipe only.
  int framePoolFd = -1;
  int releaseFd = -1;
};

// What a person may ask of the program by hand. A parent never passes these,
// so they count only as the one and only argument; anywhere else they are
// unknown options like any other, and the configuration is refused.
enum class InformationRequest { kNone, kHelp, kVersion };
InformationRequest informationRequest(const std::vector<std::string>& arguments);

// A configuration, or why there is none: one line for the person who wrote
// the command line, naming the option or variable at fault and what it
// accepts. The parent still hears only the fixed line; this goes to
// standard error. It never holds the token's value.
struct OptionsResult {
  std::optional<Configuration> configuration;
  std::string refusal;  // empty when the configuration is valid
};

// `arguments` excludes the program path; `environment` holds "NAME=value"
// entries. The first rule broken is the one the refusal names.
OptionsResult readOptions(const std::vector<std::string>& arguments, const std::vector<std::string>& environment);
// The configuration alone: absent when anything is invalid.
std::optional<Configuration> parseOptions(const std::vector<std::string>& arguments,
                                          const std::vector<std::string>& environment);
// Reads this process's arguments and environment.
OptionsResult options(int argc, char** argv);

// Text from a command line or the environment as a refusal shows it: as it
// is when it is visible ASCII, else in double quotes with every byte outside
// visible ASCII and space, every backslash and double quote as \xNN; cut
// short past 64 bytes.
std::string shownInRefusal(const std::string& text);

// An optional sign and one or more ASCII digits, within the type's range; for
// the unsigned form a minus sign is allowed only on zero.
std::optional<std::int64_t> parseSignedDecimal(const std::string& text, std::int64_t minimum, std::int64_t maximum);
std::optional<std::uint64_t> parseUnsignedDecimal(const std::string& text, std::uint64_t maximum);

}  // namespace zorvane
