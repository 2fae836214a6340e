/*
 * Turns the command line and environment into one checked Configuration, or into nothing, without
 * saying which input was refused. options copies both from the process and hands them to
 * parseOptions, which reads the preview size from the environment, lets arguments overwrite it,
 * and checks sizes, host and descriptor pairing only on the merged result. Numbers pass through
 * the two decimal parsers, which check the characters first and then accumulate with an overflow
 * guard.
 */
#include "shell/options.h"

#include <algorithm>
#include <map>

extern char** environ;

namespace zorvane {
namespace {

bool isDigits(const std::string& text, std::size_t from) {
  // Refuses "" and a lone sign; all_of over an empty range would return true.
  if (from >= text.size()) return false;
  return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// Digits only; absent on overflow past `maximum`.
std::optional<std::uint64_t> magnitude(const std::string& text, std::size_t from, std::uint64_t maximum) {
  // Relies on isDigits having passed: a character is turned into a digit by subtraction alone.
  std::uint64_t value = 0;
  for (std::size_t i = from; i < text.size(); ++i) {
    const auto digit = static_cast<std::uint64_t>(text[i] - '0');
    // Tests before multiplying, so value never wraps. With maximum 65535 and value 6553, digit 5
    // passes since (65535 - 5) / 10 is 6553, while digit 6 gives 6552 and is refused. Testing
    // digit > maximum first keeps the subtraction from wrapping when maximum is below 9.
    if (digit > maximum || value > (maximum - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool isTokenByte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-';
}

std::optional<int> previewValue(const std::string& text) {
  // The bounds make the cast to int lossless; zero, negative and odd sizes still pass here and are
  // refused by evenWithin in parseOptions.
  auto value = parseSignedDecimal(text, INT32_MIN, INT32_MAX);
  if (!value) return std::nullopt;
  return static_cast<int>(*value);
}

}  // namespace

std::optional<std::int64_t> parseSignedDecimal(const std::string& text, std::int64_t minimum, std::int64_t maximum) {
  const bool negative = !text.empty() && text[0] == '-';
  const std::size_t from = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  if (!isDigits(text, from)) return std::nullopt;
  // The magnitude of INT64_MIN is one more than INT64_MAX.
  const std::uint64_t limit = negative ? static_cast<std::uint64_t>(INT64_MAX) + 1 : INT64_MAX;
  auto value = magnitude(text, from, limit);
  if (!value) return std::nullopt;
  // Negates in unsigned arithmetic, where wrapping is defined: for INT64_MIN the magnitude 2^63
  // has no positive signed counterpart to negate.
  const std::int64_t signedValue =
      negative ? static_cast<std::int64_t>(0 - *value) : static_cast<std::int64_t>(*value);
  if (signedValue < minimum || signedValue > maximum) return std::nullopt;
  return signedValue;
}

std::optional<std::uint64_t> parseUnsignedDecimal(const std::string& text, std::uint64_t maximum) {
  const bool negative = !text.empty() && text[0] == '-';
  const std::size_t from = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  if (!isDigits(text, from)) return std::nullopt;
  auto value = magnitude(text, from, maximum);
  // "-0" yields 0 and "+80" yields 80, but "-1" is refused.
  if (!value || (negative && *value != 0)) return std::nullopt;
  return value;
}

InformationRequest informationRequest(const std::vector<std::string>& arguments) {
  if (arguments.size() != 1) return InformationRequest::kNone;
  if (arguments[0] == "--help") return InformationRequest::kHelp;
  if (arguments[0] == "--version") return InformationRequest::kVersion;
  return InformationRequest::kNone;
}

std::optional<Configuration> parseOptions(const std::vector<std::string>& arguments,
                                          const std::vector<std::string>& environment) {
  std::map<std::string, std::string> variables;
  for (const auto& entry : environment) {
    const auto equals = entry.find('=');
    if (equals == std::string::npos) continue;
    // The first definition wins, as getenv would find it.
    variables.emplace(entry.substr(0, equals), entry.substr(equals + 1));
  }
  // Null means unset, while a variable set to nothing yields a pointer to an empty string. The
  // pointers stay valid because the map is not changed after this.
  const auto variable = [&](const char* name) -> const std::string* {
    auto found = variables.find(name);
    return found == variables.end() ? nullptr : &found->second;
  };

  Configuration configuration;
  const std::string* envWidth = variable("ZORV_PREVIEW_WIDTH");
  const std::string* envHeight = variable("ZORV_PREVIEW_HEIGHT");
  // One variable without the other refuses the configuration, as does an unparsable one, even when
  // arguments would replace both sizes.
  if (envWidth || envHeight) {
    if (!envWidth || !envHeight) return std::nullopt;
    auto width = previewValue(*envWidth);
    auto height = previewValue(*envHeight);
    if (!width || !height) return std::nullopt;
    configuration.previewWidth = *width;
    configuration.previewHeight = *height;
    configuration.exactPreviewDimensions = true;
  }

  // Walks in name and value pairs. A value is never looked at as an option, so "--host --port 80"
  // takes "--port" as the host and then fails on "80", which has no value.
  for (std::size_t i = 0; i < arguments.size(); i += 2) {
    if (i + 1 >= arguments.size()) return std::nullopt;
    const std::string& name = arguments[i];
    const std::string& value = arguments[i + 1];
    if (name == "--host") {
      configuration.host = value;
    } else if (name == "--port") {
      auto port = parseUnsignedDecimal(value, 65535);
      if (!port) return std::nullopt;
      configuration.port = static_cast<std::uint16_t>(*port);
    } else if (name == "--preview-width" || name == "--preview-height") {
      auto size = previewValue(value);
      if (!size) return std::nullopt;
      (name == "--preview-width" ? configuration.previewWidth : configuration.previewHeight) = *size;
      // One size argument is enough to set this; the other size keeps its environment or default
      // value, so a lone width of 320 gives 320 by 360.
      configuration.exactPreviewDimensions = true;
    } else if (name == "--frame-pool-fd" || name == "--release-fd") {
      // Standard input, output and error are never one of them.
      auto fd = parseUnsignedDecimal(value, INT32_MAX);
      if (!fd || *fd < 3) return std::nullopt;
      (name == "--frame-pool-fd" ? configuration.framePoolFd : configuration.releaseFd) = static_cast<int>(*fd);
    } else {
      return std::nullopt;
    }
  }
  // Checked after the loop because the two options may come in either order.
  if ((configuration.framePoolFd < 0) != (configuration.releaseFd < 0)) return std::nullopt;
  if (configuration.framePoolFd >= 0 && configuration.framePoolFd == configuration.releaseFd) return std::nullopt;

  if (configuration.host.empty() || configuration.host.size() > 253) return std::nullopt;
  const auto evenWithin = [](int value, int maximum) { return value >= 2 && value <= maximum && value % 2 == 0; };
  if (!evenWithin(configuration.previewWidth, 640) || !evenWithin(configuration.previewHeight, 360)) {
    return std::nullopt;
  }
  const std::string* token = variable("ZORV_VIDEO_TOKEN");
  // The token has no default and no option, so an unset variable refuses the whole configuration.
  if (!token || token->size() < 16 || token->size() > 128) return std::nullopt;
  if (!std::all_of(token->begin(), token->end(), isTokenByte)) return std::nullopt;
  configuration.token = *token;
  return configuration;
}

std::optional<Configuration> options(int argc, char** argv) {
  // With argc 0 the range is empty instead of starting past its end.
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::vector<std::string> environment;
  for (char** entry = environ; entry && *entry; ++entry) environment.emplace_back(*entry);
  return parseOptions(arguments, environment);
}

}  // namespace zorvane
