/*
 * Exercises private temporary folders, exclusive file creation, the sweep of stale per-process
 * folders, process probing and UUID text against the real file system and real processes. The
 * fixture points TMPDIR at a fresh directory, so folder lookups and planted files stay inside it
 * until teardown deletes the tree. Two helpers feed the checks: one supplies the id of a process
 * that has already ended, the other reads permission bits without following links. The probe and
 * UUID tests at the end need no folder and run without the fixture.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "engine/platform/ProcessProbe.hpp"
#include "engine/platform/TempFolder.hpp"
#include "engine/platform/Uuid.hpp"

namespace fs = std::filesystem;
using namespace kv;

namespace {

// Each test gets its own TMPDIR.
class PrivateTmp : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kv-tempfolder-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const char* old = std::getenv("TMPDIR");
    if (old) old_ = old;
    setenv("TMPDIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    // An empty old_ means TMPDIR was unset or empty before; both cases end with the variable
    // unset.
    if (old_.empty())
      unsetenv("TMPDIR");
    else
      setenv("TMPDIR", old_.c_str(), 1);
    fs::remove_all(dir_);
  }
  fs::path dir_;
  std::string old_;
};

// The child leaves through _exit, which skips exit handlers and the rest of the test run. waitpid
// then reaps it; without that it would linger as a zombie whose id still exists.
long deadProcessId() {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return child;
}

mode_t modeOf(const fs::path& p) {
  struct stat st;
  lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}

}  // namespace

TEST_F(PrivateTmp, ProcessFolderIsPrivateAtEveryLevel) {
  const fs::path folder = processTemporaryFolder("korvalinde-test");
  EXPECT_EQ(folder, dir_ / "korvalinde-test" / std::to_string(getpid()));
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(folder.parent_path()), 0700u);
  // An existing folder of ours with a loose mode is tightened.
  chmod(folder.c_str(), 0755);
  ensurePrivateFolder(folder);
  EXPECT_EQ(modeOf(folder), 0700u);
}

TEST_F(PrivateTmp, SymlinkedFolderIsRefused) {
  fs::create_directory(dir_ / "elsewhere");
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "korvalinde-link");
  // The link sits in the middle of the path, so checking the last component alone would miss it.
  // The next check shows that nothing was created behind the link before the throw.
  EXPECT_THROW(ensurePrivateFolder(dir_ / "korvalinde-link" / "1"), fs::filesystem_error);
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere" / "1"));
  std::ofstream(dir_ / "plainfile") << "x";
  EXPECT_THROW(ensurePrivateFolder(dir_ / "plainfile"), fs::filesystem_error);
}

TEST_F(PrivateTmp, ExclusiveFileNeverReusesAName) {
  const fs::path p = dir_ / "work.tif";
  const int fd = createExclusiveFile(p);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(modeOf(p), 0600u);
  EXPECT_THROW(createExclusiveFile(p), fs::filesystem_error);
  // The link dangles on purpose: an open that followed it would create "target".
  fs::create_symlink(dir_ / "target", dir_ / "planted");
  EXPECT_THROW(createExclusiveFile(dir_ / "planted"), fs::filesystem_error);
  EXPECT_FALSE(fs::exists(dir_ / "target"));
}

TEST_F(PrivateTmp, SweepRemovesOnlyFoldersOfEndedProcesses) {
  const fs::path root = dir_ / "korvalinde-camraw";
  ensurePrivateFolder(root);
  const std::string dead = std::to_string(deadProcessId());
  const std::string self = std::to_string(getpid());
  const std::string parent = std::to_string(getppid());
  // "tmp" is not a number, while "0" and "-1" parse but name no single process, so the sweep has
  // to leave all three. The parent stands for a live process other than this one.
  for (const auto& name : {dead, self, parent, std::string("tmp"), std::string("0"), std::string("-1")})
    fs::create_directories(root / name / "inner");
  std::ofstream(root / dead / "inner" / "file.dng") << "x";
  // A symlink named after an ended process is not ours to follow.
  const std::string dead2 = std::to_string(deadProcessId());
  fs::create_directory(dir_ / "victim");
  std::ofstream(dir_ / "victim" / "keep") << "x";
  fs::create_directory_symlink(dir_ / "victim", root / dead2);

  sweepStaleProcessFolders(root);

  EXPECT_FALSE(fs::exists(root / dead));
  for (const auto& name : {self, parent, std::string("tmp"), std::string("0"), std::string("-1")})
    EXPECT_TRUE(fs::exists(root / name)) << name;
  EXPECT_TRUE(fs::exists(dir_ / "victim" / "keep"));
}

TEST(ProcessProbe, NamesAndStates) {
  EXPECT_EQ(processIdFromName("123"), 123);
  EXPECT_EQ(processIdFromName("+7"), 7);
  EXPECT_EQ(processIdFromName("-5"), -5);
  EXPECT_FALSE(processIdFromName("12a"));
  EXPECT_FALSE(processIdFromName(""));
  EXPECT_FALSE(processIdFromName("+"));
  // This is 2 to the power of 32, which would wrap to 0 if it were cut to 32 bits.
  EXPECT_FALSE(processIdFromName("4294967296"));
  EXPECT_EQ(probeProcess(getpid()), ProcessState::running);
  EXPECT_EQ(probeProcess(deadProcessId()), ProcessState::gone);
  EXPECT_EQ(probeProcess(0), ProcessState::unknown);
  EXPECT_EQ(probeProcess(-1), ProcessState::unknown);
}

TEST(Uuid, UpperCaseHyphenated) {
  const std::string a = newUUIDString(), b = newUUIDString();
  ASSERT_EQ(a.size(), 36u);
  EXPECT_NE(a, b);
  for (char c : a) EXPECT_TRUE(c == '-' || isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F')) << a;
}
