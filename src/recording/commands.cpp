// "record_start" and "record_stop" from the parent, and the gate through which
// every later status of a take reaches standard output.
#include <optional>
#include <string>

#include "platform/clock.h"
#include "recording/movie_recorder.h"
#include "recording/recording_command.h"
#include "shell/video_encoder.h"

namespace zorvane {

namespace {

std::optional<std::string> stringMember(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto member = object.find(key);
  if (member == object.end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

}  // namespace

void VideoEncoder::recordingCommand(const std::vector<std::uint8_t>& data) {
  assert(loop_.isCurrent());
  auto command = decodeRecordingCommand(data);
  if (!command) {
    // The parent speaks this protocol or nothing: a garbled command means it
    // and this process no longer agree on what is going on.
    fatal("invalid recording command");
    return;
  }
  const std::string type = *stringMember(*command, "type");
  if (type == "record_start") {
    recordStart(*command);
  } else if (type == "record_stop") {
    recordStop(*command);
  } else {
    fatal("unknown recording command");
  }
}

void VideoEncoder::recordStart(const nlohmann::json& command) {
  assert(loop_.isCurrent());
  const std::string id = *stringMember(command, "id");
  if (takes_.movie && takes_.movie->id() == id && takes_.status && takes_.statusTake == takes_.movie->serial()) {
    // A repeat of the running take's start, such as a parent's retry after
    // a lost "starting" line: it changes nothing, and a final status for it
    // would contradict the take's own. Its current status is the answer.
    emit(*takes_.status);
    return;
  }
  auto profile = RecordingProfile::parse(command);
  if (!profile) {
    emit(rejectionStatus(id, command, "recording resolution or target frame rate is invalid"));
    return;
  }
  const double now = uptime();
  std::optional<double> startedAt;
  if (auto value = command.find("started_at"); value != command.end()) {
    startedAt = recordingTimestamp(*value, now);
    if (!startedAt) {
      emit(rejectionStatus(id, command, "recording start time is invalid"));
      return;
    }
  }
  auto path = command.find("path");
  if (takes_.movie || takes_.finishing || shutdownCode_ || path == command.end() || !isRecordingPath(*path)) {
    emit(rejectionStatus(id, command, "recording destination or state is invalid"));
    return;
  }
  const std::string destination = path->get<std::string>();
  const std::uint64_t serial = ++takes_.lastSerial;
  // Statuses come from the take's queue; the callback only hops them onto
  // the loop, where the gate decides. The loop outlives every take.
  auto report = [weak = weak_from_this(), loop = &loop_, serial](nlohmann::json status) {
    loop->post([weak, serial, status = std::move(status)]() mutable {
      if (auto self = weak.lock()) self->statusGate(serial, std::move(status));
    });
  };
  // Nothing touches the disk yet: the take opens its file with its first
  // encoded frame. Its queue needs a thread, which the process may not get.
  std::shared_ptr<MovieRecorder> movie;
  try {
    movie = std::make_shared<MovieRecorder>(id, destination, startedAt, *profile, std::move(report), serial);
  } catch (const std::exception& error) {
    emit(rejectionStatus(id, command, EncoderFailure::status("recording queue creation", exceptionStatus(error)).description()));
    return;
  }
  nlohmann::json starting = startingStatus(id, destination, *profile);
  takes_.status = starting;
  takes_.statusTake = serial;
  emit(starting);
  takes_.movie = std::move(movie);
  takes_.pendingStop.reset();
  recording_.forceIDR = true;
}

void VideoEncoder::recordStop(const nlohmann::json& command) {
  assert(loop_.isCurrent());
  const std::string id = *stringMember(command, "id");
  if (!takes_.movie || takes_.movie->id() != id || takes_.finishing) return;
  const double now = uptime();
  double stop = now;
  if (auto value = command.find("stopped_at"); value != command.end()) {
    auto stoppedAt = recordingTimestamp(*value, now);
    if (!stoppedAt || (takes_.movie->startedAt() && *stoppedAt < *takes_.movie->startedAt())) {
      takes_.movie->abort("recording stop time is invalid");
      return;
    }
    stop = *stoppedAt;
  }
  // A repeated stop for the same take moves the end to the latest request.
  takes_.pendingStop = stop;
  finishMovieIfReady();
}

void VideoEncoder::reportTake() {
  assert(loop_.isCurrent());
  if (takes_.movie && !takes_.pendingStop && !takes_.finishing) takes_.movie->reportProgress();
  if (takes_.status) {
    auto state = takes_.status->find("state");
    const bool recording = state != takes_.status->end() && state->is_string() && *state == "recording";
    if (!recording) emit(*takes_.status);
  }
}

void VideoEncoder::statusGate(std::uint64_t take, nlohmann::json status) {
  assert(loop_.isCurrent());
  if (!takes_.status || takes_.statusTake != take) return;  // an earlier take's
  const std::optional<std::string> stored = stringMember(*takes_.status, "state");
  const std::optional<std::string> state = stringMember(status, "state");
  // A final status is never replaced by the take's own later reports.
  if (stored == "saved" || stored == "failed") return;
  if (state == "recording" && (takes_.pendingStop || takes_.finishing || stored == "finishing")) return;
  takes_.status = status;
  emit(status);

  // A take that failed outside finalization ends here; finalization's own
  // completion does this clean-up otherwise.
  if (state != "failed" || takes_.finishing) return;
  if (takes_.movie && takes_.movie->serial() == take) takes_.movie.reset();
  takes_.pendingStop.reset();
  if (!admission_.isBusy()) resetRecordingSession();
  if (shutdownCode_) exitNow(*shutdownCode_);
}

}  // namespace zorvane
