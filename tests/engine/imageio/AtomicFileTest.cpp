#include <sys/stat.h>

#include "engine/platform/imageio/AtomicFile.hpp"
#include "tests/engine/imageio/TestSupport.hpp"

namespace kv::imageio {
namespace {

using test::TempDir;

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
  ASSERT_TRUE(writeFileAtomically(path, std::vector<uint8_t>{9}));
  EXPECT_EQ(test::readBytes(path), std::vector<uint8_t>{9});
  EXPECT_EQ(regularFiles(dir.path()), 1);
  // Permissions follow the umask like any new file, not the private mode of a work file.
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST(AtomicFile, UncommittedWorkLeavesNoTrace) {
  TempDir dir;
  const std::string path = dir.file("keep.bin");
  ASSERT_TRUE(writeFileAtomically(path, std::vector<uint8_t>{7, 7}));
  {
    auto f = AtomicFile::create(path);
    ASSERT_TRUE(f);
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
  EXPECT_FALSE(writeFileAtomically(dir.file("sub"), std::vector<uint8_t>{1}, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(regularFiles(dir.path()), 0);
}

}  // namespace
}  // namespace kv::imageio
