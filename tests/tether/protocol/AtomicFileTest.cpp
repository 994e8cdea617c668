/*
 * Runs the whole-file write, copy and move helpers on a real directory, then checks what the
 * destination holds and how many entries the directory has. The entry count is what would reveal a
 * leftover work file, as neither the return value nor the error code would show one. Both tests
 * build a Scratch, whose destructor removes the directory again even when an ASSERT ends the test
 * early.
 */
#include "tether/protocol/AtomicFile.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

namespace {

struct Scratch {
  // The process id keeps test processes running side by side apart; tests within one process share
  // this path, so they must not overlap.
  fs::path dir = fs::temp_directory_path() / ("kvt-atomic-" + std::to_string(::getpid()));
  Scratch() { fs::create_directories(dir); }
  ~Scratch() { fs::remove_all(dir); }
  std::string read(const fs::path& p) const {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  size_t entries() const { return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator())); }
};

}  // namespace

TEST(AtomicFile, WriteReplacesWholeAndLeavesNoWorkFile) {
  Scratch s;
  std::error_code ec;
  ASSERT_TRUE(kvt::writeFileAtomically(s.dir / "lv-1.jpg", "first", ec)) << ec.message();
  ASSERT_TRUE(kvt::writeFileAtomically(s.dir / "lv-1.jpg", std::string(100000, 'x'), ec)) << ec.message();
  EXPECT_EQ(s.read(s.dir / "lv-1.jpg"), std::string(100000, 'x'));
  EXPECT_EQ(s.entries(), 1u);
  // A missing parent folder is reported through ec and is not created.
  EXPECT_FALSE(kvt::writeFileAtomically(s.dir / "missing" / "lv-1.jpg", "x", ec));
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
}

TEST(AtomicFile, CopyAndMoveNeverOverwriteAndFailCleanly) {
  Scratch s;
  std::ofstream(s.dir / "source") << "picture";
  std::ofstream(s.dir / "taken") << "earlier";
  std::error_code ec;
  ASSERT_TRUE(kvt::copyFileAtomically(s.dir / "source", s.dir / "copy", ec)) << ec.message();
  EXPECT_EQ(s.read(s.dir / "copy"), "picture");

  EXPECT_FALSE(kvt::copyFileAtomically(s.dir / "source", s.dir / "taken", ec));
  EXPECT_EQ(ec, std::errc::file_exists);
  EXPECT_EQ(s.read(s.dir / "taken"), "earlier");
  EXPECT_FALSE(kvt::copyFileAtomically(s.dir / "nothing", s.dir / "copy2", ec));
  EXPECT_FALSE(fs::exists(s.dir / "copy2"));

  // A refused move must also leave the source in place, since the next move uses it again.
  EXPECT_FALSE(kvt::moveFileAtomically(s.dir / "source", s.dir / "taken", ec));
  EXPECT_EQ(s.read(s.dir / "taken"), "earlier");
  ASSERT_TRUE(kvt::moveFileAtomically(s.dir / "source", s.dir / "moved", ec)) << ec.message();
  EXPECT_FALSE(fs::exists(s.dir / "source"));
  EXPECT_EQ(s.read(s.dir / "moved"), "picture");
  EXPECT_EQ(s.entries(), 3u);  // copy, taken, moved: no work files
}
