#include "zorvane-view/preview_http.h"

#include <nlohmann/json.hpp>

#include "zorvane-view/page_assets.h"

namespace zorvane::client {

bool isOwnHost(std::string_view host, std::uint16_t port) {
  std::string suffix = ":" + std::to_string(port);
  for (std::string_view name : {"127.0.0.1", "localhost"}) {
    if (host == std::string(name) + suffix) return true;
  }
  return false;
}

bool isOwnOrigin(std::string_view origin, std::uint16_t port) {
  constexpr std::string_view kScheme = "http://";
  if (origin.substr(0, kScheme.size()) != kScheme) return false;
  return isOwnHost(origin.substr(kScheme.size()), port);
}

PreviewResponse previewResponse(std::string_view method, std::string_view target, std::size_t sessions) {
  if (method != "GET" && method != "HEAD") return {405, "text/plain; charset=utf-8", "only GET\n"};
  // The query string does not choose anything here.
  target = target.substr(0, target.find('?'));
  if (target == "/" || target == "/index.html") return {200, "text/html; charset=utf-8", std::string(kPreviewPage)};
  if (target == "/preview.js") return {200, "text/javascript; charset=utf-8", std::string(kPreviewScript)};
  if (target == "/status") {
    return {200, "application/json", nlohmann::json{{"sessions", sessions}}.dump() + "\n"};
  }
  return {404, "text/plain; charset=utf-8", "not found\n"};
}

}  // namespace zorvane::client
