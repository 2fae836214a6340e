// The preview's HTTP side as pure decisions, so tests reach them without a
// socket: which requests are ours, and what each is answered with.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zorvane::client {

// The page is served on loopback only, but a page of any other site can
// still reach 127.0.0.1 from the same browser, and a name of its own that
// resolves to 127.0.0.1 (DNS rebinding) would make it same-origin. So every
// request must name us in its Host header, and a WebSocket's Origin must be
// our own page.
bool isOwnHost(std::string_view host, std::uint16_t port);
bool isOwnOrigin(std::string_view origin, std::uint16_t port);
// What a request's Host lines, in order, earn it: 0 when there is one and it
// names us, 400 for more than one (HTTP/1.1 requires it: which of two
// counts is for each reader to guess, and a proxy or cache on the way may
// guess otherwise than we do), 403 for none or another name.
unsigned hostRefusal(std::span<const std::string_view> hosts, std::uint16_t port);

// Host and Origin are only what the client says: any local process can
// forge both. What it cannot know is the secret this run made and printed
// in the page's address, so every request must carry it as `key=` in its
// query (the page passes it on to its script and its WebSocket).
std::string makePreviewKey();  // 32 random bytes as hex
// Whether `target`'s query holds `key=<key>`; in constant time for a key of
// the right length, so timing tells nothing of how much of a guess was
// right.
bool carriesKey(std::string_view target, std::string_view key);
// The target without its query.
std::string_view targetPath(std::string_view target);

struct PreviewResponse {
  unsigned status = 200;
  std::string contentType;
  std::string body;
};

// GET of "/" (the page, which names its script with `key`), "/preview.js",
// and "/status" (the number of open sessions as JSON, for scripts that
// wait while someone watches). The key is checked before this.
PreviewResponse previewResponse(std::string_view method, std::string_view target, std::size_t sessions,
                                std::string_view key);

constexpr std::string_view kStreamTarget = "/stream";

}  // namespace zorvane::client
