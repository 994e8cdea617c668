/*
 * Checks how long a temporary file lives and what the sweep of leftover folders removes. The
 * lifetime test drops shared references one at a time and looks at the disk after each. The sweep
 * tests build a root folder under a private TMPDIR, fill it with entries named after ended,
 * running and impossible process ids, run the sweep and check what survived. The ended and running
 * ids come from real forked children, so the order of fork, kill and wait decides what the sweep
 * finds.
 */
#include "engine/decode/camraw/CameraRawTempFile.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace kv::CameraRaw {
namespace {

namespace fs = std::filesystem;

// Points TMPDIR at a fresh folder for the test's length.
class ScopedTmpDir {
 public:
  ScopedTmpDir() {
    if (const char* old = getenv("TMPDIR")) old_ = old;
    // temp_directory_path() itself reads TMPDIR, so the template is built before the variable
    // changes. mkdtemp replaces the X's in place and needs a writable buffer.
    std::string t = (fs::temp_directory_path() / "kv-camraw-sweep-XXXXXX").string();
    dir_ = mkdtemp(t.data());
    setenv("TMPDIR", dir_.c_str(), 1);
  }
  ~ScopedTmpDir() {
    if (old_) setenv("TMPDIR", old_->c_str(), 1); else unsetenv("TMPDIR");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path path() const { return dir_; }

 private:
  std::string dir_;
  // Absent when TMPDIR was unset, so the destructor can tell that from a variable set to a blank
  // value.
  std::optional<std::string> old_;
};

// The id of a process that has ended and been reaped.
pid_t deadProcessId() {
  const pid_t child = fork();
  // _exit skips the exit handlers and stdio buffers that the child inherited from the test runner.
  if (child == 0) _exit(0);
  // Until it is waited for, an ended child stays a zombie whose id kill(id, 0) still finds.
  waitpid(child, nullptr, 0);
  return child;
}

fs::path makeFolderWithFile(const fs::path& p) {
  fs::create_directories(p);
  std::ofstream(p / "a.dng") << "x";
  return p;
}

TEST(CameraRawTempFile, DeletedWithTheLastReferenceUnlessKept) {
  ScopedTmpDir tmp;
  const std::string path = (tmp.path() / "one.dng").string();
  std::ofstream(path) << "x";
  auto file = std::make_shared<const TempFile>(path);
  TempFilePtr copy = file;
  file.reset();
  EXPECT_TRUE(fs::exists(path));
  copy.reset();
  EXPECT_FALSE(fs::exists(path));

  std::ofstream(path) << "x";
  setenv("KV_CAMRAW_KEEP", "", 1);  // any value, looked up at release
  copy = std::make_shared<const TempFile>(path);
  copy.reset();
  unsetenv("KV_CAMRAW_KEEP");
  EXPECT_TRUE(fs::exists(path));

  fs::remove(path);
  copy = std::make_shared<const TempFile>(path);  // already gone: nothing to report
  copy.reset();
}

TEST(CameraRawTempFile, FolderIsNamedAfterThisProcess) {
  EXPECT_EQ(tempFolder().filename().string(), std::to_string(getpid()));
  EXPECT_EQ(tempFolder().parent_path().filename().string(), "korvalinde-camraw");
  EXPECT_EQ(&tempFolder(), &tempFolder());  // computed once
}

TEST(CameraRawSweep, RemovesOnlyOurFoldersOfEndedProcesses) {
  ScopedTmpDir tmp;
  const fs::path root = tmp.path() / "korvalinde-camraw";
  fs::create_directories(root);
  const fs::path outside = makeFolderWithFile(tmp.path() / "elsewhere");

  const pid_t running = fork();
  if (running == 0) {
    pause();
    _exit(0);
  }
  const fs::path dead = makeFolderWithFile(root / std::to_string(deadProcessId()));
  const fs::path signedDead = makeFolderWithFile(root / ("+" + std::to_string(deadProcessId())));
  const fs::path self = makeFolderWithFile(root / std::to_string(getpid()));
  const fs::path alive = makeFolderWithFile(root / std::to_string(running));
  // To kill, 0 and -1 mean a process group and all processes, so neither name can stand for one
  // ended process.
  const fs::path zero = makeFolderWithFile(root / "0");
  const fs::path negative = makeFolderWithFile(root / "-1");
  const fs::path word = makeFolderWithFile(root / "notapid");
  // Eleven digits are more than a 32-bit pid_t can hold (at most 2147483647).
  const fs::path huge = makeFolderWithFile(root / "99999999999");
  const fs::path link = root / std::to_string(deadProcessId());
  fs::create_directory_symlink(outside, link);
  const fs::path plainFile = root / std::to_string(deadProcessId());
  std::ofstream(plainFile) << "x";
  const fs::path foreign = makeFolderWithFile(root / std::to_string(deadProcessId()));
  // Giving a folder away needs privilege. Without it the folder stays ours, so its check below is
  // skipped.
  const bool canChown = chown(foreign.c_str(), 65534, 65534) == 0;

  sweepStaleTempFolders();

  EXPECT_FALSE(fs::exists(dead));
  EXPECT_FALSE(fs::exists(signedDead));
  for (const fs::path& kept : {self, alive, zero, negative, word, huge, plainFile}) EXPECT_TRUE(fs::exists(kept)) << kept;
  // is_symlink looks at the link itself, where exists would follow it to the target.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(outside / "a.dng"));
  if (canChown) {
    EXPECT_TRUE(fs::exists(foreign / "a.dng"));
  }

  // Once the other engine has ended, its folder goes too.
  kill(running, SIGKILL);
  // The child must be reaped before the second sweep, or its id would still be in use.
  waitpid(running, nullptr, 0);
  sweepStaleTempFolders();
  EXPECT_FALSE(fs::exists(alive));
  EXPECT_TRUE(fs::exists(self));
}

TEST(CameraRawSweep, MissingOrForeignRootIsLeftAlone) {
  ScopedTmpDir tmp;
  sweepStaleTempFolders();  // no root: nothing to do
  const fs::path target = tmp.path() / "target";
  // This folder would qualify for removal in a real root, so its survival shows that the link
  // stopped the sweep.
  const fs::path dead = makeFolderWithFile(target / std::to_string(deadProcessId()));
  fs::create_directory_symlink(target, tmp.path() / "korvalinde-camraw");
  sweepStaleTempFolders();  // a root that is a symbolic link is not followed
  EXPECT_TRUE(fs::exists(dead / "a.dng"));
}

}  // namespace
}  // namespace kv::CameraRaw
