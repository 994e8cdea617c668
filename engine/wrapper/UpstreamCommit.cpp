#include "engine/wrapper/UpstreamCommit.hpp"

#include <fstream>
#include <iterator>

#include "engine/platform/Utf8.hpp"

namespace kv {

std::string readCommitFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "unknown";
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !isValidUtf8(text)) return "unknown";
  return std::string(trimWhitespaceAndNewlines(text));
}

std::string upstreamCommit() { return readCommitFile(KV_UPSTREAM_COMMIT_FILE); }

}  // namespace kv
