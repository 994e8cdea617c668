/*
 * Survivors move into a new list, in their old order, that replaces `unsaved` at the end, so the
 * callbacks must not change `unsaved` meanwhile.
 */
#include "tether/protocol/UnsavedPictures.hpp"

namespace kvt {

void retryUnsavedPictures(std::vector<UnsavedPicture>& unsaved, const std::function<bool(const UnsavedPicture&)>& write,
                          const std::function<void(std::string, JSONObject)>& emit) {
  std::vector<UnsavedPicture> still;
  for (UnsavedPicture& u : unsaved) {
    if (write(u)) continue;
    // Equality, not a minimum, keeps later failures from reporting the picture again.
    if (u.tries == 2) emit("fileError", JSONObject{{"message", "系統磁碟滿了，照片存不進暫存"}, {"name", u.name}});
    ++u.tries;
    still.push_back(std::move(u));
  }
  unsaved = std::move(still);
}

}  // namespace kvt
