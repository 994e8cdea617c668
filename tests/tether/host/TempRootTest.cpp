/*
 * Checks how the program's private temporary folder is named, prepared and removed. The first test
 * works in a base folder of its own and tries new, existing and unsuitable paths before it
 * registers and removes a root. The second changes TMPDIR for the whole process and puts it back
 * at the end.
 */
#include "tether/host/TempRoot.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

TEST(TempRoot, OnlyAPrivateDirectoryOfOursIsUsed) {
  const fs::path base = fs::temp_directory_path() / ("kvt-temproot-" + std::to_string(::getpid()));
  fs::create_directories(base / "elsewhere");
  std::string error;

  EXPECT_TRUE(kvt::host::preparePrivateFolder(base / "new", &error)) << error;
  EXPECT_EQ(fs::status(base / "new").permissions() & fs::perms::all, fs::perms::owner_all);

  // An existing folder with mode 0744 is accepted, but narrowed to 0700.
  fs::create_directory(base / "open");
  fs::permissions(base / "open", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  EXPECT_TRUE(kvt::host::preparePrivateFolder(base / "open", &error)) << error;
  EXPECT_EQ(fs::status(base / "open").permissions() & fs::perms::all, fs::perms::owner_all);

  // The link is refused even though it leads to a real directory.
  fs::create_directory_symlink(base / "elsewhere", base / "link");
  EXPECT_FALSE(kvt::host::preparePrivateFolder(base / "link", &error));
  std::ofstream(base / "file") << "x";
  EXPECT_FALSE(kvt::host::preparePrivateFolder(base / "file", &error));
  EXPECT_NE(error.find("file"), std::string::npos);

  // The root has a subfolder and a file, so removal must take the whole tree.
  fs::create_directories(base / "root" / "liveview");
  std::ofstream(base / "root" / "liveview" / "lv-1.jpg") << "x";
  kvt::host::registerTempRootRemoval(base / "root");
  kvt::host::removeTempRoot();
  kvt::host::removeTempRoot();  // twice is harmless
  EXPECT_FALSE(fs::exists(base / "root"));
  kvt::host::registerTempRootRemoval({});
  fs::remove_all(base);
}

TEST(TempRoot, NamedAfterTheProcessUnderTMPDIR) {
  const char* old = std::getenv("TMPDIR");
  // Copied because setenv may invalidate the pointer from getenv; afterwards old only tells
  // whether the variable was set.
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", "/var/tmp/x", 1);
  EXPECT_EQ(kvt::host::tetherTempRoot(), fs::path("/var/tmp/x") / ("korvalinde-tether-" + std::to_string(::getpid())));
  ::unsetenv("TMPDIR");
  EXPECT_EQ(kvt::host::systemTemporaryDirectory(), fs::path("/tmp"));
  if (old) ::setenv("TMPDIR", saved.c_str(), 1);
}
