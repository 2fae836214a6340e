// Feeds bytes as a command line and an environment: entries separated by NUL
// bytes, an entry that starts with 0x01 going to the environment and every
// other one to the arguments. The result is held against a second reading of
// the configuration rules, and the decimal parsers against std::from_chars.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "shell/options.h"

namespace {

using zorvane::Configuration;

// An optional sign and one or more digits, nothing else; the magnitude exact
// in 128 bits, or absent when it does not fit 64.
struct Decimal {
  // "-0" leaves this true with a magnitude of zero, so a caller has to look at both fields before
  // it refuses a negative number.
  bool negative = false;
  unsigned __int128 magnitude = 0;
};

// Separates the grammar from the ranges: nullopt means the text is no decimal at all, while a
// number too large for 64 bits still comes back as a value, and the callers' range checks turn it
// away.
std::optional<Decimal> decimal(std::string_view text) {
  Decimal value;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    value.negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Runs after one sign is gone, so "", "+" and "--5" all end here. It also leaves from_chars
  // nothing but digits, which is why the check further down can insist that it used the whole
  // text.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (error == std::errc::result_out_of_range) {
    // The cast has to come before the addition: in 64 bits UINT64_MAX + 1 wraps to 0, and an
    // overlong number would pass as zero.
    value.magnitude = static_cast<unsigned __int128>(UINT64_MAX) + 1;  // beyond every range used here
    return value;
  }
  FUZZ_CHECK(error == std::errc() && end == text.data() + text.size());
  value.magnitude = magnitude;
  return value;
}

// Both bounds are inclusive. The sign is applied in 128 bits because "-9223372036854775808" has a
// magnitude one above INT64_MAX; negated there it lands exactly on INT64_MIN and is accepted.
std::optional<std::int64_t> expectedSigned(std::string_view text, std::int64_t minimum, std::int64_t maximum) {
  auto value = decimal(text);
  if (!value) return std::nullopt;
  const __int128 number = value->negative ? -static_cast<__int128>(value->magnitude)
                                          : static_cast<__int128>(value->magnitude);
  if (number < minimum || number > maximum) return std::nullopt;
  return static_cast<std::int64_t>(number);
}

std::optional<std::uint64_t> expectedUnsigned(std::string_view text, std::uint64_t maximum) {
  auto value = decimal(text);
  if (!value) return std::nullopt;
  // "-0" counts as 0 and goes on to the range check; "-1" is refused.
  if (value->negative && value->magnitude != 0) return std::nullopt;
  if (value->magnitude > maximum) return std::nullopt;
  return static_cast<std::uint64_t>(value->magnitude);
}

std::optional<Configuration> expectedConfiguration(const std::vector<std::string>& arguments,
                                                   const std::vector<std::string>& environment) {
  // The first entry with the name wins, and an entry without '=' is passed over. The value is all
  // that follows the first '=', so "A=b=c" gives "b=c", and "A=" gives an empty string, which is
  // present, not absent.
  const auto variable = [&](std::string_view name) -> std::optional<std::string> {
    for (const std::string& entry : environment) {
      const auto equals = entry.find('=');
      if (equals != std::string::npos && std::string_view(entry).substr(0, equals) == name) {
        return entry.substr(equals + 1);
      }
    }
    return std::nullopt;
  };
  // Takes the full 64-bit range on purpose. The preview limits are applied once every argument has
  // been read, so a width of 9999 in the environment is no error if a later --preview-width 320
  // replaces it.
  const auto preview = [](const std::string& text) { return expectedSigned(text, INT64_MIN, INT64_MAX); };

  Configuration result;
  std::int64_t width = 640;
  std::int64_t height = 360;
  const auto envWidth = variable("ZORV_PREVIEW_WIDTH");
  const auto envHeight = variable("ZORV_PREVIEW_HEIGHT");
  if (envWidth || envHeight) {
    // One variable without the other fails, and so does text that is not a decimal, even when
    // arguments would have replaced both sizes.
    if (!envWidth || !envHeight || !preview(*envWidth) || !preview(*envHeight)) return std::nullopt;
    width = *preview(*envWidth);
    height = *preview(*envHeight);
    result.exactPreviewDimensions = true;
  }
  // Arguments go in pairs of name and value, and a name left without a value fails. The value is
  // taken as it stands, so "--host --port" sets the host to "--port". A repeated option keeps its
  // last value, but each occurrence has to parse.
  for (std::size_t i = 0; i < arguments.size(); i += 2) {
    if (i + 1 == arguments.size()) return std::nullopt;
    const std::string& value = arguments[i + 1];
    if (arguments[i] == "--host") {
      result.host = value;
    } else if (arguments[i] == "--port") {
      auto port = expectedUnsigned(value, 65535);
      if (!port) return std::nullopt;
      result.port = static_cast<std::uint16_t>(*port);
    } else if (arguments[i] == "--preview-width" || arguments[i] == "--preview-height") {
      auto size = preview(value);
      if (!size) return std::nullopt;
      (arguments[i] == "--preview-width" ? width : height) = *size;
      result.exactPreviewDimensions = true;
    } else if (arguments[i] == "--frame-pool-fd" || arguments[i] == "--release-fd") {
      auto fd = expectedUnsigned(value, INT32_MAX);
      // Descriptors 0 to 2 are standard input, output and error, so 3 is the lowest number
      // accepted.
      if (!fd || *fd < 3) return std::nullopt;
      (arguments[i] == "--frame-pool-fd" ? result.framePoolFd : result.releaseFd) = static_cast<int>(*fd);
    } else {
      return std::nullopt;
    }
  }
  // Both descriptors or neither, and never one for both.
  if ((result.framePoolFd < 0) != (result.releaseFd < 0)) return std::nullopt;
  if (result.framePoolFd >= 0 && result.framePoolFd == result.releaseFd) return std::nullopt;
  // Checked after the loop, so it judges the host that remains: an empty --host may still be
  // replaced by a later one.
  if (result.host.empty() || result.host.size() > 253) return std::nullopt;
  // Compared while still 64 bits wide. Narrowed to int first, 4294967298 would turn into 2 and
  // pass.
  if (width < 2 || width > 640 || width % 2 != 0 || height < 2 || height > 360 || height % 2 != 0) {
    return std::nullopt;
  }
  result.previewWidth = static_cast<int>(width);
  result.previewHeight = static_cast<int>(height);
  const auto token = variable("ZORV_VIDEO_TOKEN");
  if (!token || token->size() < 16 || token->size() > 128) return std::nullopt;
  for (char c : *token) {
    const bool allowed = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' ||
                         c == '-';
    if (!allowed) return std::nullopt;
  }
  result.token = *token;
  return result;
}

// Runs on arguments wherever they stand, names included, so the parsers also see text that no
// numeric option would hand them. Comparing the optionals covers refusal as well as value. The
// range {0, 0} leaves only spellings of zero, such as "-0" and "000".
void checkDecimals(const std::string& text) {
  static constexpr std::int64_t kSignedRanges[][2] = {
      {INT64_MIN, INT64_MAX}, {INT32_MIN, INT32_MAX}, {2, 640}, {-1, 1}, {0, 0}};
  for (const auto& range : kSignedRanges) {
    FUZZ_CHECK(zorvane::parseSignedDecimal(text, range[0], range[1]) == expectedSigned(text, range[0], range[1]));
  }
  for (std::uint64_t maximum : {std::uint64_t{65535}, std::uint64_t{0}, std::uint64_t{UINT64_MAX}}) {
    FUZZ_CHECK(zorvane::parseUnsignedDecimal(text, maximum) == expectedUnsigned(text, maximum));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t start = 0;
  // The start may equal the size, so that a trailing NUL yields one more, empty argument: "a\0"
  // gives "a" and "". Input of no bytes gives no entries at all.
  while (start <= input.size() && !input.empty()) {
    std::size_t end = input.find('\0', start);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view entry = input.substr(start, end - start);
    if (!entry.empty() && entry.front() == '\x01') {
      environment.emplace_back(entry.substr(1));
    } else {
      arguments.emplace_back(entry);
    }
    start = end + 1;
  }

  for (const std::string& argument : arguments) checkDecimals(argument);

  const auto configuration = zorvane::parseOptions(arguments, environment);
  const auto expected = expectedConfiguration(arguments, environment);
  // Has to hold before the fields are compared, because expected is dereferenced below on the
  // strength of configuration alone.
  FUZZ_CHECK(configuration.has_value() == expected.has_value());
  if (configuration) {
    FUZZ_CHECK(configuration->host == expected->host);
    FUZZ_CHECK(configuration->port == expected->port);
    FUZZ_CHECK(configuration->token == expected->token);
    FUZZ_CHECK(configuration->previewWidth == expected->previewWidth);
    FUZZ_CHECK(configuration->previewHeight == expected->previewHeight);
    FUZZ_CHECK(configuration->exactPreviewDimensions == expected->exactPreviewDimensions);
    FUZZ_CHECK(configuration->framePoolFd == expected->framePoolFd);
    FUZZ_CHECK(configuration->releaseFd == expected->releaseFd);
  }
  return 0;
}
