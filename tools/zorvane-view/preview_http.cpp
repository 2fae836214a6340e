/*
 * Decides from a request's text alone whether it is let in and what it is answered with, keeping
 * no state between calls. The connection code runs hostRefusal first, then carriesKey, and then
 * either isOwnOrigin for a WebSocket upgrade or previewResponse. previewResponse checks neither
 * host nor key, so both checks must have passed before it is called.
 */
#include "zorvane-view/preview_http.h"

#include <cerrno>
#include <stdexcept>

#include <sys/random.h>

#include <nlohmann/json.hpp>

#include "zorvane-view/page_assets.h"

namespace zorvane::client {

bool isOwnHost(std::string_view host, std::uint16_t port) {
  // The match is exact and includes the port: for 8080, "localhost:8080" passes and a bare
  // "localhost" does not.
  std::string suffix = ":" + std::to_string(port);
  for (std::string_view name : {"127.0.0.1", "localhost"}) {
    if (host == std::string(name) + suffix) return true;
  }
  return false;
}

bool isOwnOrigin(std::string_view origin, std::uint16_t port) {
  constexpr std::string_view kScheme = "http://";
  // substr stops at the end of a shorter string, so an empty or missing origin compares unequal
  // here instead of throwing below.
  if (origin.substr(0, kScheme.size()) != kScheme) return false;
  return isOwnHost(origin.substr(kScheme.size()), port);
}

unsigned hostRefusal(std::span<const std::string_view> hosts, std::uint16_t port) {
  if (hosts.size() > 1) return 400;
  if (hosts.empty() || !isOwnHost(hosts.front(), port)) return 403;
  return 0;
}

std::string makePreviewKey() {
  unsigned char bytes[32];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    // getrandom may return fewer bytes than asked, or be interrupted by a signal, so the loop goes
    // on from what is filled.
    ssize_t got = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("no random bytes for the preview's key");
    }
    filled += static_cast<std::size_t>(got);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string key;
  for (unsigned char byte : bytes) {
    // High half first: 0x3F becomes "3f", and 32 bytes give 64 characters.
    key += kDigits[byte >> 4];
    key += kDigits[byte & 0xF];
  }
  return key;
}

std::string_view targetPath(std::string_view target) { return target.substr(0, target.find('?')); }

bool carriesKey(std::string_view target, std::string_view key) {
  auto query = target.find('?');
  // Without the empty check, a bare "key=" would match an empty key.
  if (query == std::string_view::npos || key.empty()) return false;
  std::string_view rest = target.substr(query + 1);
  bool found = false;
  while (!rest.empty()) {
    auto end = rest.find('&');
    std::string_view pair = rest.substr(0, end);
    // npos + 1 wraps to 0, which would yield the same text forever, so the last pair ends the loop
    // explicitly.
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (pair.substr(0, 4) != "key=") continue;
    std::string_view given = pair.substr(4);
    if (given.size() != key.size()) continue;
    // Every byte compared, whatever the first difference.
    unsigned char difference = 0;
    for (std::size_t i = 0; i < key.size(); ++i) {
      difference |= static_cast<unsigned char>(given[i] ^ key[i]);
    }
    found |= difference == 0;
  }
  return found;
}

PreviewResponse previewResponse(std::string_view method, std::string_view target, std::size_t sessions,
                                std::string_view key) {
  if (method != "GET" && method != "HEAD") return {405, "text/plain; charset=utf-8", "only GET\n"};
  // The query string does not choose anything here.
  target = targetPath(target);
  if (target == "/" || target == "/index.html") {
    std::string page(kPreviewPage);
    // The script is a request of its own, and needs the key too.
    constexpr std::string_view kPlaceholder = "{{key}}";
    for (auto at = page.find(kPlaceholder); at != std::string::npos; at = page.find(kPlaceholder, at)) {
      page.replace(at, kPlaceholder.size(), key);
      // Continue after the inserted key, so its own text is not searched.
      at += key.size();
    }
    return {200, "text/html; charset=utf-8", std::move(page)};
  }
  if (target == "/preview.js") return {200, "text/javascript; charset=utf-8", std::string(kPreviewScript)};
  if (target == "/status") {
    return {200, "application/json", nlohmann::json{{"sessions", sessions}}.dump() + "\n"};
  }
  return {404, "text/plain; charset=utf-8", "not found\n"};
}

}  // namespace zorvane::client
