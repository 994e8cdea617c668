// The engine's one local-adjustment worker: slider changes that act only inside masks.
#pragma once

#include <optional>
#include <vector>

#include "engine/platform/image/Bitmap.hpp"
#include "engine/platform/image/Context.hpp"
#include "engine/protocol/LocalMaskRecords.hpp"
#include "engine/protocol/Rect.hpp"
#include "engine/retouch/MaskGeometry.hpp"

namespace kv {

class LocalAdjuster {
 public:
  LocalAdjuster();

  // The masks that take part, in list order; an absent list gives none.
  static std::vector<LocalMask> activeMasks(const std::optional<std::vector<LocalMask>>& masks);

  // The bitmap with the active masks applied and, when `overlay` names a mask of the list, that mask
  // drawn over it; nothing when there is nothing to do.
  std::optional<img::Bitmap> apply(const img::Bitmap& image, const std::vector<LocalMask>& masks,
                                   const MaskGeometry& geometry, std::optional<int64_t> overlay, bool sixteenBit);

  const img::ContextPtr& context() const { return context_; }

 private:
  img::ContextPtr context_;
};

}  // namespace kv
