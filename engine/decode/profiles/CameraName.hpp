// Camera names as profiles and RAW readers spell them: "Canon EOS 5D Mark IV", "canon_eos-5d mark iv".
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kv {

// Words of a name split at blanks, underscores and hyphens; empty words dropped, case kept.
std::vector<std::string> cameraNameWords(std::string_view name);

// The lower-cased words joined without separators: two names match when their keys are equal.
std::string cameraNameKey(std::string_view name);

}  // namespace kv
