// The stored orientation of image 0 read from a few bytes of the file, where its layout allows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kv::imageio::detail {

struct QuickOrientation {
  bool known = false;                  // false: read the file whole to find out
  std::optional<int64_t> orientation;  // with known: the value, or none in the file
};

QuickOrientation quickOrientation(const std::string& path);

}  // namespace kv::imageio::detail
