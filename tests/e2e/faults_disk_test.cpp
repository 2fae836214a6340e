// Takes that meet a bad disk, against the real binary: the file system fills
// up or the file-size limit is reached in the middle of a take, the
// destination directory goes away or turns read-only, a link is planted at
// the staging name. What the process reports must match what is on disk: a
// failed take keeps what reached the disk, playable, a saved one is where it says and plays, a
// file that is not the take's is never touched, and the next take works.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/encoder_process.h"
#include "support/fault_injection.h"
#include "support/ffprobe.h"
#include "support/files.h"
#include "support/frame_feeder.h"
#include "support/take_statuses.h"
#include "support/temp_dir.h"
#include "zorvane-client/records.h"

namespace zorvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr char kFirstId[] = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr char kSecondId[] = "5d4c3b2a-1f0e-4d9c-8b7a-6f5e4d3c2b1a";
constexpr int kFrameWidth = 640;
constexpr int kFrameHeight = 360;
// Generous: encoders on a loaded two-core machine under AddressSanitizer.
constexpr Milliseconds kStatusWait(30000);
constexpr Milliseconds kExitWait(10000);
// Room the take finds on the bad disk: a few of its one-second fragments.
constexpr std::size_t kRoomLeft = 4 * 1024 * 1024;
constexpr uid_t kNobody = 65534;

std::string stagingOf(const std::string& path, const std::string& id) { return path + "." + id + ".partial"; }
std::string recoveryOf(const std::string& path, const std::string& id) {
  fs::path destination(path);
  return (destination.parent_path() / (destination.stem().string() + ".recovered-" + id + ".mp4")).string();
}

// Drives takes on one running encoder and keeps every status it reads, in
// order; the other lines are of no interest here.
class Takes {
 public:
  explicit Takes(EncoderProcess& encoder) : encoder_(encoder) {}

  // Once frames are being fed, commands must go in between them.
  void feedingWith(FrameFeeder& feeder) { feeder_ = &feeder; }

  // A small, quick profile: the faults do not depend on the size.
  bool start(const std::string& id, const std::string& path) {
    json command = {{"type", "record_start"}, {"id", id}, {"path", path}, {"resolution", "640x360"}, {"target_fps", 30}};
    return write(command) && waitFor(id, {"starting"});
  }
  bool stop(const std::string& id) { return write({{"type", "record_stop"}, {"id", id}}); }

  // The next status of `id` in one of `states`; absent on timeout.
  std::optional<json> waitFor(const std::string& id, const std::vector<std::string>& states) {
    return statuses_.waitFor(id, states, kStatusWait);
  }
  // The take's first "saved" or "failed".
  std::optional<json> final(const std::string& id) { return statuses_.final(id, kStatusWait); }

  // Every status of `id` so far, the ones no wait has read yet included.
  std::vector<json> seen(const std::string& id) { return statuses_.of(id); }

 private:
  bool write(const json& command) {
    auto record = client::commandRecord(command.dump());
    return feeder_ ? feeder_->write(record) : encoder_.writeAll(record);
  }

  EncoderProcess& encoder_;
  FrameFeeder* feeder_ = nullptr;
  TakeStatuses statuses_{encoder_};
};

// A take fails once: after its "failed" the encoder repeats that same status
// (after each report, until the next take), and says nothing else about it.
void expectFailedOnce(const std::vector<json>& statuses) {
  auto first = std::find_if(statuses.begin(), statuses.end(), [](const json& s) { return stateOf(s) == "failed"; });
  ASSERT_NE(first, statuses.end()) << "the take did not fail";
  for (auto later = first; later != statuses.end(); ++later) EXPECT_EQ(*later, *first) << "after the failure";
}

void expectPlays(const std::string& path, std::int64_t frames) {
  auto probe = probeMovie(path);
  ASSERT_TRUE(probe.ok) << path << ": " << probe.error;
  ASSERT_EQ(probe.streams.size(), 1u);
  EXPECT_EQ(probe.streams[0].codecName, "h264");
  EXPECT_EQ(probe.streams[0].readFrameCount, frames);
  EXPECT_EQ(ffmpegDecodeErrors(path), "");
}

// The take records for a moment, is stopped, and must be saved where it says.
void expectNextTakeSaves(Takes& takes, const std::string& path) {
  ASSERT_TRUE(takes.start(kSecondId, path)) << "the next take did not start";
  ASSERT_TRUE(takes.waitFor(kSecondId, {"recording"})) << "the next take never wrote";
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(takes.stop(kSecondId));
  auto saved = takes.final(kSecondId);
  ASSERT_TRUE(saved) << "no final status for the next take";
  ASSERT_EQ(stateOf(*saved), "saved") << saved->dump();
  EXPECT_EQ((*saved)["path"], path);
  expectPlays(path, (*saved)["frames"].get<std::int64_t>());
}

// --- the disk fills up ------------------------------------------------------------

struct FullDiskCase {
  const char* name;
  bool fileSizeLimit;     // else a small file system that is nearly full
  const char* errnoText;  // how the failed write shows in the take's error
};

const FullDiskCase kFullDiskCases[] = {
    {"file_system_full", false, "(-28)"},     // ENOSPC
    {"file_size_limit_reached", true, "(-27)"},  // EFBIG
};

class FullDiskTest : public testing::TestWithParam<FullDiskCase> {};

TEST_P(FullDiskTest, FailsTheTakeOnceKeepingWhatReachedTheDiskAndTheNextTakeSaves) {
  TempDir dir;
  const std::string badDir = dir.file("bad");
  ASSERT_TRUE(fs::create_directory(badDir));
  const std::string filler = badDir + "/filler";

  std::optional<TmpfsMount> tmpfs;
  // Started as a parent starts it, every signal at its default: the limit
  // must fail the take, not kill the process.
  auto options = EncoderProcess::withToken();
  std::string why;
  if (!GetParam().fileSizeLimit) {
    tmpfs.emplace(badDir, 8 * 1024 * 1024);
    if (!tmpfs->mounted()) GTEST_SKIP() << "no small file system to fill: " << tmpfs->error();
    ASSERT_TRUE(fillFileSystem(filler, kRoomLeft, why)) << why;
  }
  EncoderProcess encoder(std::move(options));
  ASSERT_NE(encoder.readyPort(), 0);
  if (GetParam().fileSizeLimit) {
    if (!setFileSizeLimit(encoder.pid(), kRoomLeft, why)) GTEST_SKIP() << why;
  }

  Takes takes(encoder);
  const std::string path = badDir + "/take.mp4";
  ASSERT_TRUE(takes.start(kFirstId, path));
  // Noise codes at the take's full rate: the room left is gone within a few
  // fragments.
  FrameFeeder feeder(encoder, kFrameWidth, kFrameHeight, 20ms, FrameFeeder::Content::kNoise);
  takes.feedingWith(feeder);
  auto failed = takes.final(kFirstId);
  ASSERT_TRUE(failed) << "no final status while the disk was full";
  ASSERT_EQ(stateOf(*failed), "failed") << failed->dump();
  EXPECT_NE((*failed)["error"].get<std::string>().find(GetParam().errnoText), std::string::npos) << failed->dump();
  // A report later (after which the last status is repeated) the take still
  // says nothing new.
  std::this_thread::sleep_for(1500ms);
  expectFailedOnce(takes.seen(kFirstId));
  // The fragments that fitted stay, finished where the index still fits.
  const std::string staging = stagingOf(path, kFirstId);
  EXPECT_EQ((*failed)["preserved_path"], staging) << failed->dump();
  auto left = filesIn(badDir);
  std::sort(left.begin(), left.end());
  std::vector<std::string> expected{fs::path(staging).filename().string()};
  if (tmpfs) expected.insert(expected.begin(), "filler");
  EXPECT_EQ(left, expected);
  if (GetParam().fileSizeLimit) {
    ASSERT_TRUE(setFileSizeLimit(encoder.pid(), RLIM_INFINITY, why)) << why;
  }
  auto probe = test::probeMovie(staging);
  ASSERT_TRUE(probe.ok) << probe.error;
  ASSERT_EQ(probe.streams.size(), 1u);
  EXPECT_GT(probe.streams[0].readFrameCount, 0);
  EXPECT_EQ(ffmpegDecodeErrors(staging), "");
  EXPECT_EQ(test::gstreamerPlayErrors(staging), "");
  ASSERT_FALSE(feeder.failed());
  expectNextTakeSaves(takes, dir.file("next.mp4"));
  feeder.stop();
  encoder.closeInput();
  EXPECT_EQ(encoder.waitExit(kExitWait), 0);
}

INSTANTIATE_TEST_SUITE_P(All, FullDiskTest, testing::ValuesIn(kFullDiskCases),
                         [](const auto& test) { return std::string(test.param.name); });

// --- the destination directory changes under the take -------------------------

struct DirectoryCase {
  const char* name;
  bool readOnly;  // else removed with everything in it
};

const DirectoryCase kDirectoryCases[] = {
    {"removed", false},
    {"made_read_only", true},
};

class DirectoryFaultTest : public testing::TestWithParam<DirectoryCase> {};

TEST_P(DirectoryFaultTest, ReportsWhatIsOnDisk) {
  TempDir dir;
  const std::string takesDir = dir.file("takes");
  ASSERT_TRUE(fs::create_directory(takesDir));
  auto options = EncoderProcess::withToken();
  if (GetParam().readOnly && ::geteuid() == 0) {
    // Permissions do not hold for root: the encoder runs as another user,
    // which may go through the temporary directory and write in `takesDir`.
    std::string why;
    auto dropped = asUser(std::move(options), kNobody, kNobody, why);
    if (!dropped) GTEST_SKIP() << "permissions do not apply to root, and " << why;
    options = std::move(*dropped);
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(takesDir, fs::perms::all);
  }
  EncoderProcess encoder(std::move(options));
  ASSERT_NE(encoder.readyPort(), 0);
  Takes takes(encoder);
  const std::string path = takesDir + "/take.mp4";
  ASSERT_TRUE(takes.start(kFirstId, path));
  FrameFeeder feeder(encoder, kFrameWidth, kFrameHeight, 20ms);
  takes.feedingWith(feeder);
  ASSERT_TRUE(takes.waitFor(kFirstId, {"recording"})) << "the take never wrote";
  std::this_thread::sleep_for(300ms);

  if (GetParam().readOnly) {
    fs::permissions(takesDir, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                  fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  } else {
    fs::remove_all(takesDir);
  }
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(takes.stop(kFirstId));
  auto final = takes.final(kFirstId);
  ASSERT_TRUE(final) << "no final status";
  feeder.stop();
  if (GetParam().readOnly) fs::permissions(takesDir, fs::perms::all);

  if (stateOf(*final) == "failed") {
    for (const auto& name : {path, stagingOf(path, kFirstId), recoveryOf(path, kFirstId)}) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(name))) << "a failed take left " << name;
    }
  } else {
    ASSERT_EQ(stateOf(*final), "saved") << final->dump();
    const std::string saved = (*final)["path"];
    ASSERT_TRUE(fs::exists(saved)) << "reported saved at " << saved << ", where there is no file: " << final->dump();
    expectPlays(saved, (*final)["frames"].get<std::int64_t>());
    if (saved != path) {
      EXPECT_NE((*final)["error"], "") << "saved elsewhere without saying so";
    }
    // Nothing can have moved into a directory the encoder may not write.
    if (GetParam().readOnly) {
      EXPECT_NE(saved, path) << "the directory did not turn read-only for the encoder";
    }
  }
  encoder.closeInput();
  EXPECT_EQ(encoder.waitExit(kExitWait), 0);
}

INSTANTIATE_TEST_SUITE_P(All, DirectoryFaultTest, testing::ValuesIn(kDirectoryCases),
                         [](const auto& test) { return std::string(test.param.name); });

// --- a link planted at the staging name ---------------------------------------

struct PlantedLinkCase {
  const char* name;
  bool targetExists;
};

const PlantedLinkCase kPlantedLinkCases[] = {
    {"to_an_existing_file", true},
    {"dangling", false},
};

class PlantedLinkTest : public testing::TestWithParam<PlantedLinkCase> {};

TEST_P(PlantedLinkTest, IsNotFollowedAndFailsTheTake) {
  TempDir dir;
  const std::string takesDir = dir.file("takes");
  const std::string victimDir = dir.file("elsewhere");
  ASSERT_TRUE(fs::create_directory(takesDir));
  ASSERT_TRUE(fs::create_directory(victimDir));
  const std::string victim = victimDir + "/victim.mp4";
  if (GetParam().targetExists) std::ofstream(victim) << "keep me";

  EncoderProcess encoder(EncoderProcess::withToken());
  ASSERT_NE(encoder.readyPort(), 0);
  Takes takes(encoder);
  const std::string path = takesDir + "/take.mp4";
  const std::string staging = stagingOf(path, kFirstId);
  ASSERT_TRUE(takes.start(kFirstId, path));
  // Before the first frame: the staging file is made with the first sample.
  fs::create_symlink(victim, staging);
  FrameFeeder feeder(encoder, kFrameWidth, kFrameHeight, 20ms);
  takes.feedingWith(feeder);
  auto final = takes.final(kFirstId);
  ASSERT_TRUE(final) << "no final status";
  EXPECT_EQ(stateOf(*final), "failed") << final->dump();
  EXPECT_EQ((*final)["error"], "invalid or existing recording destination");

  if (GetParam().targetExists) {
    EXPECT_EQ(readFile(victim), "keep me") << "the link was followed";
  } else {
    EXPECT_FALSE(fs::exists(fs::symlink_status(victim))) << "the link was followed";
  }
  // The link is not the take's to remove, and nothing else appeared.
  ASSERT_TRUE(fs::is_symlink(staging));
  EXPECT_EQ(fs::read_symlink(staging), victim);
  EXPECT_EQ(filesIn(takesDir), std::vector<std::string>{fs::path(staging).filename()});
  EXPECT_EQ(filesIn(victimDir), GetParam().targetExists ? std::vector<std::string>{"victim.mp4"} : std::vector<std::string>{});
  expectNextTakeSaves(takes, takesDir + "/next.mp4");
  feeder.stop();
  encoder.closeInput();
  EXPECT_EQ(encoder.waitExit(kExitWait), 0);
}

INSTANTIATE_TEST_SUITE_P(All, PlantedLinkTest, testing::ValuesIn(kPlantedLinkCases),
                         [](const auto& test) { return std::string(test.param.name); });

// --- the destination directory is moved, replaced or covered during the take -

enum class DirectoryMove { kRenamed, kSwappedForLink, kMountedOver };

struct DirectoryMoveCase {
  const char* name;
  DirectoryMove move;
};

const DirectoryMoveCase kDirectoryMoveCases[] = {
    {"renamed", DirectoryMove::kRenamed},
    {"swapped_for_a_link", DirectoryMove::kSwappedForLink},
    {"mounted_over", DirectoryMove::kMountedOver},
};

class DirectoryMoveTest : public testing::TestWithParam<DirectoryMoveCase> {};

TEST_P(DirectoryMoveTest, SavesTheTakeWhereItsFolderNowIsAndNamesThatPath) {
  TempDir dir;
  const std::string takesDir = dir.file("takes");
  const std::string movedDir = dir.file("takes-moved");
  const std::string decoyDir = dir.file("decoy");
  ASSERT_TRUE(fs::create_directory(takesDir));
  ASSERT_TRUE(fs::create_directory(decoyDir));
  EncoderProcess encoder(EncoderProcess::withToken());
  ASSERT_NE(encoder.readyPort(), 0);
  Takes takes(encoder);
  const std::string path = takesDir + "/take.mp4";
  ASSERT_TRUE(takes.start(kFirstId, path));
  FrameFeeder feeder(encoder, kFrameWidth, kFrameHeight, 20ms);
  takes.feedingWith(feeder);
  ASSERT_TRUE(takes.waitFor(kFirstId, {"recording"})) << "the take never wrote";
  std::this_thread::sleep_for(300ms);

  std::optional<TmpfsMount> cover;
  std::string expected;
  switch (GetParam().move) {
    case DirectoryMove::kRenamed:
      fs::rename(takesDir, movedDir);
      expected = movedDir + "/take.mp4";
      break;
    case DirectoryMove::kSwappedForLink:
      fs::rename(takesDir, movedDir);
      fs::create_directory_symlink(decoyDir, takesDir);
      expected = movedDir + "/take.mp4";
      break;
    case DirectoryMove::kMountedOver:
      cover.emplace(takesDir, 1024 * 1024);
      if (!cover->mounted()) {
        feeder.stop();
        GTEST_SKIP() << "cannot mount over the folder: " << cover->error();
      }
      // The path still reads the same; the file is under the cover.
      expected = path;
      break;
  }
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(takes.stop(kFirstId));
  auto final = takes.final(kFirstId);
  feeder.stop();
  ASSERT_TRUE(final) << "no final status";
  ASSERT_EQ(stateOf(*final), "saved") << final->dump();
  EXPECT_EQ((*final)["error"], "") << final->dump();
  EXPECT_EQ((*final)["path"], expected);
  EXPECT_TRUE(filesIn(decoyDir).empty()) << "the take followed the link";
  if (cover) {
    EXPECT_TRUE(filesIn(takesDir).empty()) << "the take went into the mount";
    cover.reset();
  }
  expectPlays(expected, (*final)["frames"].get<std::int64_t>());
  EXPECT_FALSE(fs::exists(fs::symlink_status(stagingOf(expected, kFirstId))));
  encoder.closeInput();
  EXPECT_EQ(encoder.waitExit(kExitWait), 0);
}

INSTANTIATE_TEST_SUITE_P(All, DirectoryMoveTest, testing::ValuesIn(kDirectoryMoveCases),
                         [](const auto& test) { return std::string(test.param.name); });

// --- destination names near the longest a file name may be ---------------------

struct LongNameCase {
  const char* name;
  std::size_t nameBytes;        // of the destination's last component, ".mp4" included
  bool destinationTaken;        // a file appears there during the take
  bool shortStaging;            // name + "." + id + ".partial" is over 255 bytes
  bool shortRecovery;           // stem + ".recovered-" + id + ".mp4" is over 255 bytes
};

const LongNameCase kLongNameCases[] = {
    {"staging_just_fits_210", 210, false, false, true},
    {"staging_too_long_211", 211, false, true, true},
    {"longest_name_255", 255, false, true, true},
    {"recovery_just_fits_208", 208, true, false, false},
    {"recovery_too_long_209", 209, true, false, true},
    {"recovery_and_staging_too_long_255", 255, true, true, true},
};

class LongNameTest : public testing::TestWithParam<LongNameCase> {};

TEST_P(LongNameTest, UsesTheShortFormOnlyWhereTheDescribedNameDoesNotFit) {
  const LongNameCase& param = GetParam();
  TempDir dir;
  const std::string name = std::string(param.nameBytes - 4, 'n') + ".mp4";
  const std::string path = dir.file(name);
  const std::string stem = name.substr(0, name.size() - 4);
  const std::string staging = dir.file(param.shortStaging ? std::string(kFirstId) + ".partial" : name + "." + kFirstId + ".partial");
  const std::string recovery = dir.file(param.shortRecovery ? std::string("recovered-") + kFirstId + ".mp4"
                                                             : stem + ".recovered-" + kFirstId + ".mp4");
  // The described names are the ones that fit, exactly at the edge.
  EXPECT_EQ(name.size() + 1 + 36 + 8 > 255, param.shortStaging);
  EXPECT_EQ(stem.size() + 11 + 36 + 4 > 255, param.shortRecovery);

  EncoderProcess encoder(EncoderProcess::withToken());
  ASSERT_NE(encoder.readyPort(), 0);
  Takes takes(encoder);
  ASSERT_TRUE(takes.start(kFirstId, path));
  FrameFeeder feeder(encoder, kFrameWidth, kFrameHeight, 20ms);
  takes.feedingWith(feeder);
  ASSERT_TRUE(takes.waitFor(kFirstId, {"recording"})) << "the take never wrote";
  EXPECT_TRUE(fs::exists(staging)) << "not written at " << staging;
  if (param.destinationTaken) std::ofstream(path) << "not the take";
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(takes.stop(kFirstId));
  auto final = takes.final(kFirstId);
  feeder.stop();
  ASSERT_TRUE(final) << "no final status";
  ASSERT_EQ(stateOf(*final), "saved") << final->dump();
  const std::string expected = param.destinationTaken ? recovery : path;
  EXPECT_EQ((*final)["path"], expected);
  if (param.destinationTaken) {
    EXPECT_EQ(readFile(path), "not the take");
    EXPECT_NE((*final)["error"], "");
  }
  expectPlays(expected, (*final)["frames"].get<std::int64_t>());
  EXPECT_FALSE(fs::exists(staging));
  encoder.closeInput();
  EXPECT_EQ(encoder.waitExit(kExitWait), 0);
}

INSTANTIATE_TEST_SUITE_P(All, LongNameTest, testing::ValuesIn(kLongNameCases),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace zorvane::test
