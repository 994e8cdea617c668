// The real files made by others, kept in tests/data beside the tests.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kvtest {

inline std::string testDataPath(const std::string& name) { return std::string(KV_TEST_DATA_DIR) + "/" + name; }

// The whole file. One that cannot be opened, or is shorter than `minSize`, fails the calling test by
// name; callers ASSERT on the size before they index into it.
inline std::vector<char> readTestData(const std::string& path, size_t minSize = 1) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "test file cannot be opened: " << path;
    return {};
  }
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  if (bytes.size() < minSize) {
    ADD_FAILURE() << "test file too short (" << bytes.size() << " bytes, want " << minSize << "): " << path;
    return {};
  }
  return bytes;
}

// Fails the calling test when a file the test needs is not there.
inline ::testing::AssertionResult testDataExists(const std::string& path) {
  if (std::ifstream(path)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "test file cannot be opened: " << path;
}

}  // namespace kvtest
