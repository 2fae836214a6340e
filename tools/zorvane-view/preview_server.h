// The live preview's bridge: serves the page, and carries the encoder's
// packets to each page over a WebSocket, since a browser cannot open a raw
// TCP connection. It listens on 127.0.0.1 only; the encoder's token stays in
// this process, as do the events' file paths.
//
// The server runs its own thread; the publish calls may come from any
// thread and return at once. Every request must carry the run's key (see
// preview_http.h); address() is the page's address with it. Each WebSocket message holds whole packets as
// the encoder sent them: a frame packet, with the configuration packet in
// front when it is a keyframe; text messages hold the figures (JSON).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "zorvane-client/packet.h"
#include "zorvane-view/preview_figures.h"

namespace zorvane::client {

class PreviewServer {
 public:
  // Binds 127.0.0.1:port (0: any free port). Absent, with `error` set, when
  // it cannot.
  static std::unique_ptr<PreviewServer> start(std::uint16_t port, std::string& error);
  // Tells the pages the stream ended, closes them and stops the thread.
  ~PreviewServer();
  PreviewServer(const PreviewServer&) = delete;
  PreviewServer& operator=(const PreviewServer&) = delete;

  std::uint16_t port() const;
  // http://127.0.0.1:PORT/?key=KEY: the only address the page opens at.
  std::string address() const;
  std::size_t sessionCount() const;

  void publishPacket(const Packet& packet, const BridgeCounts& counts);
  void publishEvent(const nlohmann::json& event);
  // The reason the pages are given when the server stops.
  void publishEnd(const std::string& reason);

  class Impl;

 private:
  explicit PreviewServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
  std::string ending_ = "the stream ended";
};

}  // namespace zorvane::client
