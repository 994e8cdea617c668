/*
 * Checks how a Bundle comes from a path and what loading it then gives. A missing path already
 * fails in create, while an existing folder without a usable library gives a Bundle whose load
 * fails with a text, so the tests look at the two steps apart. Folders are built in a scratch
 * directory that goes away with the test using it, and the success case loads the system's own
 * libm.
 */
#include "tether/platform/bundle/Bundle.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using kvt::bundle::Bundle;

namespace {

// The process id keeps parallel runs apart. Tests in one process share the path, so one Scratch
// must be gone before the next is made.
struct Scratch {
  fs::path dir = fs::temp_directory_path() / ("kvt-bundle-" + std::to_string(::getpid()));
  Scratch() { fs::create_directories(dir); }
  ~Scratch() { fs::remove_all(dir); }
};

}  // namespace

TEST(Bundle, NothingAtThePathGivesNoBundle) {
  EXPECT_EQ(Bundle::create(""), nullptr);
  EXPECT_EQ(Bundle::create("/nonexistent/X.framework"), nullptr);
}

TEST(Bundle, CandidatesOfAFolderFollowItsStem) {
  Scratch s;
  const std::string folder = (s.dir / "EDSDK.framework").string();
  fs::create_directories(folder);
  const auto c = Bundle::executableCandidates(folder);
  ASSERT_EQ(c.size(), 5u);
  EXPECT_EQ(c[0], folder + "/EDSDK");
  EXPECT_EQ(c[3], folder + "/libEDSDK.so");
}

TEST(Bundle, AFileThatIsNoLibraryFailsToLoadWithAText) {
  Scratch s;
  const fs::path folder = s.dir / "XAPI.bundle";
  fs::create_directories(folder);
  std::ofstream(folder / "XAPI") << "not a shared library";
  auto b = Bundle::create(folder.string());
  ASSERT_NE(b, nullptr);
  std::string error;
  // The file exists, so create succeeded; that its content is no library shows only here.
  EXPECT_FALSE(b->load(&error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(b->isLoaded());
  EXPECT_EQ(b->functionPointer("XSDK_Init"), nullptr);
}

TEST(Bundle, AnEmptyFolderHasNoExecutable) {
  Scratch s;
  const fs::path folder = s.dir / "Empty.bundle";
  fs::create_directories(folder);
  auto b = Bundle::create(folder.string());
  ASSERT_NE(b, nullptr);
  std::string error;
  EXPECT_FALSE(b->load(&error));
  EXPECT_NE(error.find("no executable"), std::string::npos);
}

TEST(Bundle, ASystemLibraryLoadsAndBindsByName) {
  // libm is always there; its file is a plain shared library path.
  for (const char* p : {"/lib/x86_64-linux-gnu/libm.so.6", "/usr/lib/x86_64-linux-gnu/libm.so.6", "/lib64/libm.so.6"}) {
    auto b = Bundle::create(p);
    if (!b) continue;
    std::string error;
    ASSERT_TRUE(b->load(&error)) << error;
    EXPECT_NE(b->functionPointer("cos"), nullptr);
    EXPECT_EQ(b->functionPointer("no_such_function_here"), nullptr);
    // The first path that gives a bundle decides the test, so the skip below is reached only when
    // none does.
    return;
  }
  GTEST_SKIP() << "no libm at a known path";
}
