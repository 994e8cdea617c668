// The upstream commit text, read afresh at every use; "unknown" when unreadable or not UTF-8.
#pragma once

#include <string>

namespace kv {

std::string upstreamCommit();
// The same for any file, for tests and tools.
std::string readCommitFile(const std::string& path);

}  // namespace kv
