/*
 * Adapts compressionSession to the SessionMaker signature, passing the request's fields through;
 * the lambda captures nothing, so simultaneous calls share no state here.
 */
#include "encoding/session_maker.h"

#include "encoding/sessions.h"

namespace zorvane {

SessionMaker x264Sessions() {
  return [](const SessionRequest& request) -> Encoded<std::shared_ptr<EncoderSession>> {
    auto made = compressionSession(request.width, request.height, request.recording, request.targetFPS,
                                   request.lastLevel);
    if (!made.ok()) return made.failure();
    return std::shared_ptr<EncoderSession>(std::move(made.value()));
  };
}

}  // namespace zorvane
