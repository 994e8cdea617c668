#include "engine/retouch/HoleJob.hpp"

namespace kv {

std::optional<img::Bitmap> HoleJob::apply(const img::Bitmap&, const HoleJob&, bool) { return std::nullopt; }

}  // namespace kv
