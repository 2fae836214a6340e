/*
 * Checks the file helpers against a real file system, inside the temporary directory held by the
 * fixture. Failures are expected as a negative errno in the status code, and the move and remove
 * tests also look at what is left on disk, so a call that returns the right code but leaves the
 * wrong files is caught.
 */
#include "platform/files.h"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

namespace zorvane {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  std::string file(const std::string& name) const { return dir_.file(name); }
  // The temporary stream closes at the end of the statement, so the text is flushed before the
  // caller goes on.
  static void writeText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  // A file that cannot be opened reads as an empty string, which fails a comparison with the
  // expected text.
  static std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  test::TempDir dir_;  // ours, from support/
};

TEST_F(FilesTest, MoveTakesTheFileToAFreeName) {
  writeText(file("take.partial"), "movie");
  ASSERT_EQ(mkdir(file("out").c_str(), 0755), 0);
  Status moved = moveNoReplace(file("take.partial"), file("out/take.mp4"));
  ASSERT_TRUE(moved.ok()) << moved.code;
  EXPECT_FALSE(pathExists(file("take.partial")));
  EXPECT_EQ(readText(file("out/take.mp4")), "movie");
}

struct OccupiedCase {
  const char* name;
  bool symlink;  // a dangling link occupies a name as much as a file does
};

const OccupiedCase kOccupiedCases[] = {{"ByAFile", false}, {"ByADanglingSymlink", true}};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// OccupiedCase.
void PrintTo(const OccupiedCase& test, std::ostream* out) { *out << test.name; }

class MoveNoReplaceTest : public FilesTest, public ::testing::WithParamInterface<OccupiedCase> {};

TEST_P(MoveNoReplaceTest, NeverReplacesAnOccupiedName) {
  writeText(file("take.partial"), "movie");
  if (GetParam().symlink) {
    // The target is never created, so a check that follows links would take the name for free.
    ASSERT_EQ(symlink(file("nowhere").c_str(), file("take.mp4").c_str()), 0);
  } else {
    writeText(file("take.mp4"), "someone else's");
  }
  EXPECT_EQ(moveNoReplace(file("take.partial"), file("take.mp4")).code, -EEXIST);
  EXPECT_EQ(readText(file("take.partial")), "movie");
  struct stat info {};
  // lstat describes the link itself, where stat would fail with ENOENT on the dangling one.
  ASSERT_EQ(lstat(file("take.mp4").c_str(), &info), 0);
  EXPECT_EQ(S_ISLNK(info.st_mode), GetParam().symlink);
  if (!GetParam().symlink) {
    EXPECT_EQ(readText(file("take.mp4")), "someone else's");
  }
  // Writing through the dangling link would have created its target.
  EXPECT_FALSE(pathExists(file("nowhere")));
}

// The case names become part of the test names, so they must be unique and free of spaces and
// dashes.
INSTANTIATE_TEST_SUITE_P(All, MoveNoReplaceTest, ::testing::ValuesIn(kOccupiedCases),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(FilesTest, MoveOfAMissingFileFails) {
  EXPECT_EQ(moveNoReplace(file("missing"), file("take.mp4")).code, -ENOENT);
  EXPECT_FALSE(pathExists(file("take.mp4")));
}

TEST_F(FilesTest, PathExistsCountsLinksWhetherOrNotTheyResolve) {
  writeText(file("plain"), "x");
  ASSERT_EQ(symlink(file("nowhere").c_str(), file("dangling").c_str()), 0);
  EXPECT_TRUE(pathExists(file("plain")));
  EXPECT_TRUE(pathExists(file("dangling")));
  EXPECT_TRUE(pathExists(dir_.path()));
  EXPECT_FALSE(pathExists(file("nowhere")));
  // A path below a regular file fails with ENOTDIR rather than ENOENT, and must count as absent
  // too.
  EXPECT_FALSE(pathExists(file("plain/below")));
}

TEST_F(FilesTest, RemoveFileDeletesAndReportsAMissingOne) {
  writeText(file("take.partial"), "x");
  EXPECT_TRUE(removeFile(file("take.partial")).ok());
  EXPECT_FALSE(pathExists(file("take.partial")));
  EXPECT_EQ(removeFile(file("take.partial")).code, -ENOENT);
}

}  // namespace
}  // namespace zorvane
