// Diagnostics: one line on standard error in one write, without a lock.
#pragma once

#include <string_view>

namespace kvt {

void logLine(std::string_view text);

}  // namespace kvt
