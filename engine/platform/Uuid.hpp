// Fresh random UUIDs as upper-case hyphenated text.
#pragma once

#include <string>

namespace kv {

std::string newUUIDString();

}  // namespace kv
