// Pictures the spool folder could not take (a full disk, most likely), kept in memory and written
// again later.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tether/protocol/JSONValue.hpp"

namespace kvt {

struct UnsavedPicture {
  std::string name;
  std::string data;
  std::optional<std::string> mime;
  int tries = 0;
};

// Writes each again through `write` and keeps those that still fail; a picture whose second retry
// fails is reported once, as a "fileError" through `emit`.
void retryUnsavedPictures(std::vector<UnsavedPicture>& unsaved, const std::function<bool(const UnsavedPicture&)>& write,
                          const std::function<void(std::string, JSONObject)>& emit);

}  // namespace kvt
