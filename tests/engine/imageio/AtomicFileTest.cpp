/*
 * Checks on real folders that a file is replaced as a whole or not at all. Bytes go into a work
 * file next to the destination, and a destination that is a symbolic link is followed to its
 * target first. Each test uses a fresh TempDir and counts the regular files in it, which exposes
 * work files left behind after success, abandonment or failure.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "engine/platform/imageio/AtomicFile.hpp"
#include "tests/engine/imageio/TestSupport.hpp"

namespace kv::imageio {
namespace {

using test::TempDir;

// Looks at one folder level only. Subfolders are not counted, which the rename test relies on.
int regularFiles(const std::string& dir) {
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator(dir)) n += e.is_regular_file();
  return n;
}

TEST(AtomicFile, ReplacesWholeFiles) {
  TempDir dir;
  const std::string path = dir.file("out.bin");
  ASSERT_TRUE(writeFileAtomically(path, std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(test::readBytes(path), (std::vector<uint8_t>{1, 2, 3}));
  // The second content is shorter, so any byte kept from the first would show.
  ASSERT_TRUE(writeFileAtomically(path, std::vector<uint8_t>{9}));
  EXPECT_EQ(test::readBytes(path), std::vector<uint8_t>{9});
  EXPECT_EQ(regularFiles(dir.path()), 1);
  // Permissions follow the umask like any new file, not the private mode of a work file.
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // umask can only be read by setting it, so the old value is put back at once. With a umask of
  // 022 the expected mode is 0644.
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST(AtomicFile, UncommittedWorkLeavesNoTrace) {
  TempDir dir;
  const std::string path = dir.file("keep.bin");
  ASSERT_TRUE(writeFileAtomically(path, std::vector<uint8_t>{7, 7}));
  {
    // Nothing commits f, so leaving the inner scope must delete the work file. While f lives, the
    // folder holds two files.
    auto f = AtomicFile::create(path);
    ASSERT_TRUE(f);
    // rfind with position 0 is a prefix test: it returns 0 only if the path starts with the
    // folder.
    EXPECT_EQ(f->workPath().rfind(dir.path() + "/", 0), 0u) << "work file beside the destination";
    ASSERT_TRUE(f->write("partial", 7));
    EXPECT_EQ(regularFiles(dir.path()), 2);
  }
  EXPECT_EQ(test::readBytes(path), (std::vector<uint8_t>{7, 7}));
  EXPECT_EQ(regularFiles(dir.path()), 1);
}

TEST(AtomicFile, ReportsTheSystemsError) {
  TempDir dir;
  std::string error;
  EXPECT_FALSE(writeFileAtomically(dir.file("missing/x.bin"), std::vector<uint8_t>{1}, &error));
  EXPECT_EQ(error, "No such file or directory");
  // A folder in the way of the rename.
  std::filesystem::create_directory(dir.file("sub"));
  // The bytes can be written but a folder cannot be replaced by a file, so this fails late and
  // must still clean up. The count of 0 below confirms it.
  EXPECT_FALSE(writeFileAtomically(dir.file("sub"), std::vector<uint8_t>{1}, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(regularFiles(dir.path()), 0);
}

// A destination that is a symbolic link: the file it names gets the bytes, the link stays a link,
// and the work file was made beside the target (a rename across folders could not be atomic).
TEST(AtomicFile, WritesThroughSymbolicLinks) {
  struct Case {
    const char* name;
    // The first entry is the link written through. A leading '@' stands for the temporary folder,
    // whose path is not known until the test runs.
    std::vector<std::pair<std::string, std::string>> links;  // link → what it holds
    std::string written;                                     // what must hold the bytes
  };
  const std::vector<Case> cases = {
      {"absolute link to a file", {{"out.jpg", "@/real/photo.jpg"}}, "real/photo.jpg"},
      {"relative link", {{"out.jpg", "real/photo.jpg"}}, "real/photo.jpg"},
      {"dangling link", {{"out.jpg", "real/new.jpg"}}, "real/new.jpg"},
      {"chain of links", {{"out.jpg", "hop.jpg"}, {"hop.jpg", "real/photo.jpg"}}, "real/photo.jpg"},
      {"relative to the link's own folder", {{"real/out.jpg", "photo.jpg"}}, "real/photo.jpg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::filesystem::create_directory(dir.file("real"));
    ASSERT_TRUE(writeFileAtomically(dir.file("real/photo.jpg"), std::vector<uint8_t>{1}));
    // Targets without '@' stay relative and therefore resolve against the folder of the link, not
    // the working directory.
    for (const auto& [link, target] : c.links)
      std::filesystem::create_symlink(target[0] == '@' ? dir.path() + target.substr(1) : target, dir.file(link));
    const std::string link = dir.file(c.links.front().first);
    {
      // Dropped without a commit; it only shows where the work file is placed.
      auto f = AtomicFile::create(link);
      ASSERT_TRUE(f);
      EXPECT_EQ(f->workPath().rfind(dir.file("real") + "/", 0), 0u) << f->workPath();
    }
    ASSERT_TRUE(writeFileAtomically(link, std::vector<uint8_t>{4, 5}));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(test::readBytes(dir.file(c.written)), (std::vector<uint8_t>{4, 5}));
  }
}

TEST(AtomicFile, RefusesLinksThatLoop) {
  TempDir dir;
  // a points to b and b to a, so following them never ends. The call must report ELOOP and leave
  // the link as it was.
  std::filesystem::create_symlink("b", dir.file("a"));
  std::filesystem::create_symlink("a", dir.file("b"));
  std::string error;
  EXPECT_FALSE(writeFileAtomically(dir.file("a"), std::vector<uint8_t>{1}, &error));
  EXPECT_EQ(error, std::strerror(ELOOP));
  EXPECT_TRUE(std::filesystem::is_symlink(dir.file("a")));
}

}  // namespace
}  // namespace kv::imageio
