/*
 * Turns the command line and the environment into a Configuration, or into one refusal text saying
 * what was wrong. options() copies argv and environ into vectors for readOptions, which stops at
 * the first fault. Preview sizes come from the environment first and may be overwritten by
 * options; their limits are checked once both are read. The number parsers take decimal text with
 * an optional sign and answer nullopt rather than throw. Values are quoted back through
 * shownInRefusal, the token not at all.
 */
#include "shell/options.h"

#include <algorithm>
#include <map>

// POSIX leaves this declaration to the program.
extern char** environ;

namespace zorvane {
namespace {

// Nothing after `from` is a failure, so "", "+" and "-" are no numbers. magnitude relies on this
// check having passed, since it subtracts '0' unseen.
bool isDigits(const std::string& text, std::size_t from) {
  if (from >= text.size()) return false;
  return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// Digits only; absent on overflow past `maximum`.
std::optional<std::uint64_t> magnitude(const std::string& text, std::size_t from, std::uint64_t maximum) {
  std::uint64_t value = 0;
  for (std::size_t i = from; i < text.size(); ++i) {
    const auto digit = static_cast<std::uint64_t>(text[i] - '0');
    // Tests before multiplying, so value * 10 + digit can neither wrap nor pass `maximum`. With
    // 65535 and value 6553, digit 5 is allowed as (65535 - 5) / 10 is 6553, while digit 6 gives
    // 6552 and is refused. The first test keeps maximum - digit from wrapping.
    if (digit > maximum || value > (maximum - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool isTokenByte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-';
}

// Asks only that the number fits an int. Range and evenness wait for the end of readOptions, so a
// 700 may still be replaced by a later 640, but "abc" is refused at once.
std::optional<int> previewValue(const std::string& text) {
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
  // Negates in unsigned arithmetic, where wrapping is defined: "-5" becomes 2^64 - 5 and converts
  // to -5. Negating after the cast would overflow for INT64_MIN.
  const std::int64_t signedValue =
      negative ? static_cast<std::int64_t>(0 - *value) : static_cast<std::int64_t>(*value);
  if (signedValue < minimum || signedValue > maximum) return std::nullopt;
  return signedValue;
}

// A sign is accepted where it changes nothing: "+80" is 80 and "-0" is 0, but "-1" is refused.
std::optional<std::uint64_t> parseUnsignedDecimal(const std::string& text, std::uint64_t maximum) {
  const bool negative = !text.empty() && text[0] == '-';
  const std::size_t from = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  if (!isDigits(text, from)) return std::nullopt;
  auto value = magnitude(text, from, maximum);
  if (!value || (negative && *value != 0)) return std::nullopt;
  return value;
}

InformationRequest informationRequest(const std::vector<std::string>& arguments) {
  // With a second argument the answer is kNone, and readOptions then refuses the mixture with its
  // own text.
  if (arguments.size() != 1) return InformationRequest::kNone;
  if (arguments[0] == "--help") return InformationRequest::kHelp;
  if (arguments[0] == "--version") return InformationRequest::kVersion;
  return InformationRequest::kNone;
}

namespace {

// These texts state in words the limits that readOptions and isTokenByte test; change both
// together.
constexpr char kPortRule[] = "a whole number from 0 to 65535";
constexpr char kWidthRule[] = "an even whole number from 2 to 640";
constexpr char kHeightRule[] = "an even whole number from 2 to 360";
constexpr char kDescriptorRule[] = "a descriptor number from 3 to 2147483647";
constexpr char kTokenRule[] = "16 to 128 of A-Z a-z 0-9 _ -";

// What was given is quoted back, but for the token: every user of the
// machine can read a command line already, and a preview size is no secret.
// The token is never quoted, not even in part.
std::string given(const std::string& value) {
  return value.empty() ? "not empty" : "not " + shownInRefusal(value);
}

OptionsResult refused(std::string why) { return {std::nullopt, std::move(why)}; }

}  // namespace

// Short plain text comes back bare; anything else is quoted with odd bytes as \x and two hex
// digits, so a line break in an argument cannot split the refusal line. A newline shows as \x0a,
// and quotes and backslashes are escaped too, which keeps the closing quote unambiguous. Past 64
// bytes the rest is cut and "..." follows the quote.
std::string shownInRefusal(const std::string& text) {
  constexpr std::size_t kShown = 64;
  const auto plain = [](unsigned char byte) { return byte > 0x20 && byte < 0x7f && byte != '\\' && byte != '"'; };
  if (!text.empty() && text.size() <= kShown && std::all_of(text.begin(), text.end(), plain)) return text;
  std::string quoted = "\"";
  for (std::size_t i = 0; i < text.size() && i < kShown; ++i) {
    // Unsigned, because a negative char shifted right would index kHex below its start.
    const auto byte = static_cast<unsigned char>(text[i]);
    if (plain(byte) || byte == ' ') {
      quoted += static_cast<char>(byte);
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      quoted += {'\\', 'x', kHex[byte >> 4], kHex[byte & 0xf]};
    }
  }
  return quoted + (text.size() > kShown ? "\"..." : "\"");
}

OptionsResult readOptions(const std::vector<std::string>& arguments, const std::vector<std::string>& environment) {
  std::map<std::string, std::string> variables;
  for (const auto& entry : environment) {
    // Splits at the first '=', so a value may itself contain one: "A=b=c" gives A the value "b=c".
    const auto equals = entry.find('=');
    if (equals == std::string::npos) continue;
    // The first definition wins, as getenv would find it.
    variables.emplace(entry.substr(0, equals), entry.substr(equals + 1));
  }
  // Null means not set, which is kept apart from set but empty. The pointers stay valid because
  // the map is not changed after this.
  const auto variable = [&](const char* name) -> const std::string* {
    auto found = variables.find(name);
    return found == variables.end() ? nullptr : &found->second;
  };

  Configuration configuration;
  // Where each preview bound came from, so that a bound out of range is
  // blamed on what set it.
  std::string widthSource = "--preview-width";
  std::string heightSource = "--preview-height";
  const std::string* envWidth = variable("ZORV_PREVIEW_WIDTH");
  const std::string* envHeight = variable("ZORV_PREVIEW_HEIGHT");
  // One variable without the other is refused even when options would replace both sizes.
  if (envWidth || envHeight) {
    if (!envWidth) return refused("ZORV_PREVIEW_HEIGHT is set without ZORV_PREVIEW_WIDTH: the two go together");
    if (!envHeight) return refused("ZORV_PREVIEW_WIDTH is set without ZORV_PREVIEW_HEIGHT: the two go together");
    auto width = previewValue(*envWidth);
    if (!width) return refused(std::string("ZORV_PREVIEW_WIDTH must be ") + kWidthRule + ", " + given(*envWidth));
    auto height = previewValue(*envHeight);
    if (!height) return refused(std::string("ZORV_PREVIEW_HEIGHT must be ") + kHeightRule + ", " + given(*envHeight));
    configuration.previewWidth = *width;
    configuration.previewHeight = *height;
    configuration.exactPreviewDimensions = true;
    widthSource = "ZORV_PREVIEW_WIDTH";
    heightSource = "ZORV_PREVIEW_HEIGHT";
  }

  // Walks name and value in pairs, and a value is taken whatever it looks like: in "--host --port
  // 80" the host becomes "--port" and "80" is then an unknown option.
  for (std::size_t i = 0; i < arguments.size(); i += 2) {
    const std::string& name = arguments[i];
    const bool known = name == "--host" || name == "--port" || name == "--preview-width" ||
                       name == "--preview-height" || name == "--frame-pool-fd" || name == "--release-fd";
    if (!known) {
      if (name == "--help" || name == "--version") {
        return refused(name + " is understood only as the one argument, with nothing beside it");
      }
      return refused("unknown option " + shownInRefusal(name) +
                     ": the options are --host, --port, --preview-width, --preview-height, --frame-pool-fd and "
                     "--release-fd, each followed by its value (--help alone shows the usage)");
    }
    if (i + 1 >= arguments.size()) return refused(name + " needs a value as the next argument");
    const std::string& value = arguments[i + 1];
    if (name == "--host") {
      configuration.host = value;
    } else if (name == "--port") {
      auto port = parseUnsignedDecimal(value, 65535);
      if (!port) return refused(std::string("--port must be ") + kPortRule + ", " + given(value));
      configuration.port = static_cast<std::uint16_t>(*port);
    } else if (name == "--preview-width" || name == "--preview-height") {
      // Handles both sizes, and records the option as the source so that a later range refusal
      // names it rather than the variable it replaced.
      const bool width = name == "--preview-width";
      auto size = previewValue(value);
      if (!size) return refused(name + " must be " + (width ? kWidthRule : kHeightRule) + ", " + given(value));
      (width ? configuration.previewWidth : configuration.previewHeight) = *size;
      (width ? widthSource : heightSource) = name;
      // One size option is enough to set this; the other bound keeps what it had.
      configuration.exactPreviewDimensions = true;
    } else {
      // Standard input, output and error are never one of them.
      auto fd = parseUnsignedDecimal(value, INT32_MAX);
      if (!fd || *fd < 3) return refused(name + " must be " + kDescriptorRule + ", " + given(value));
      (name == "--frame-pool-fd" ? configuration.framePoolFd : configuration.releaseFd) = static_cast<int>(*fd);
    }
  }
  // Checked after the loop, so the two options may come in either order. A negative descriptor
  // means the option was not given.
  if (configuration.framePoolFd >= 0 && configuration.releaseFd < 0) {
    return refused("--frame-pool-fd is given without --release-fd: the two go together");
  }
  if (configuration.releaseFd >= 0 && configuration.framePoolFd < 0) {
    return refused("--release-fd is given without --frame-pool-fd: the two go together");
  }
  // Compares the numbers only. Two numbers that lead to one file are the pool's to refuse, as
  // kSameFile.
  if (configuration.framePoolFd >= 0 && configuration.framePoolFd == configuration.releaseFd) {
    return refused("--frame-pool-fd and --release-fd must be two different descriptors, not both " +
                   std::to_string(configuration.framePoolFd));
  }

  if (configuration.host.empty() || configuration.host.size() > 253) {
    return refused("--host must be 1 to 253 bytes long, " +
                   (configuration.host.empty() ? std::string("not empty")
                                               : "not " + std::to_string(configuration.host.size())));
  }
  // Applied to the final bounds, wherever they came from. The lower limit also keeps out zero and
  // negative numbers, which previewValue lets through.
  const auto evenWithin = [](int value, int maximum) { return value >= 2 && value <= maximum && value % 2 == 0; };
  if (!evenWithin(configuration.previewWidth, 640)) {
    return refused(widthSource + " must be " + kWidthRule + ", not " + std::to_string(configuration.previewWidth));
  }
  if (!evenWithin(configuration.previewHeight, 360)) {
    return refused(heightSource + " must be " + kHeightRule + ", not " + std::to_string(configuration.previewHeight));
  }
  // The token is read from the environment alone; no option sets it.
  const std::string* token = variable("ZORV_VIDEO_TOKEN");
  if (!token) return refused(std::string("ZORV_VIDEO_TOKEN is not set: it must be ") + kTokenRule);
  if (token->empty()) return refused(std::string("ZORV_VIDEO_TOKEN is empty: it must be ") + kTokenRule);
  if (token->size() < 16 || token->size() > 128) {
    return refused(std::string("ZORV_VIDEO_TOKEN must be ") + kTokenRule + ", not " + std::to_string(token->size()) +
                   " bytes long");
  }
  // The position reported counts from 1: a stray byte at index 4 of a 20-byte token reads "its
  // byte 5 of 20".
  const auto stray = std::find_if_not(token->begin(), token->end(), isTokenByte);
  if (stray != token->end()) {
    // Where, not what: the rest of the token stays as secret as it was.
    return refused(std::string("ZORV_VIDEO_TOKEN must be ") + kTokenRule + ": its byte " +
                   std::to_string(stray - token->begin() + 1) + " of " + std::to_string(token->size()) +
                   " is outside that set");
  }
  configuration.token = *token;
  return {std::move(configuration), {}};
}

// For callers that need no reason: the refusal text is dropped.
std::optional<Configuration> parseOptions(const std::vector<std::string>& arguments,
                                          const std::vector<std::string>& environment) {
  return readOptions(arguments, environment).configuration;
}

OptionsResult options(int argc, char** argv) {
  // Skips the program name. With argc 0 the range is empty instead of starting past its end.
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::vector<std::string> environment;
  for (char** entry = environ; entry && *entry; ++entry) environment.emplace_back(*entry);
  return readOptions(arguments, environment);
}

}  // namespace zorvane
