#include "engine/wrapper/UpstreamCommit.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "engine/platform/RegularFile.hpp"
#include "engine/platform/Utf8.hpp"

namespace kv {
namespace {

// A commit text is a line; a file far larger is not one.
constexpr int64_t kMaxCommitFileBytes = 64 * 1024;

}  // namespace

std::string readCommitFile(const std::string& path) {
  // Whatever stands at the path (a folder, a FIFO, a file we may not read) reads as "unknown",
  // as a missing file does; nothing here may fail a request or wait.
  FileStamp stamp;
  const int fd = openRegularFile(path, &stamp);
  if (fd < 0) return "unknown";
  std::string text;
  bool ok = stamp.size <= kMaxCommitFileBytes;
  if (ok) {
    text.resize(size_t(stamp.size));
    ok = readFully(fd, text.data(), text.size(), 0);
  }
  ::close(fd);
  if (!ok || !isValidUtf8(text)) return "unknown";
  return std::string(trimWhitespaceAndNewlines(text));
}

std::string upstreamCommit() { return readCommitFile(KV_UPSTREAM_COMMIT_FILE); }

}  // namespace kv
