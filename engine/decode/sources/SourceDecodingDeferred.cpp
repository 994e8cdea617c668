/*
 * Puts off a standard file's full decode by giving the image graph a node that knows its size but
 * not yet its pixels. The pixels arrive once, either handed over by a load that already holds them
 * or decoded from the path on first use; both roads run through one once-flag, so whichever comes
 * first settles the result. The free functions build such an image from the file's properties, and
 * later find the node by a cast on the image's own top node.
 */
#include "engine/decode/sources/SourceDecodingDeferred.hpp"

#include <memory>
#include <mutex>

#include "engine/platform/image/Node.hpp"
#include "engine/platform/image/SourceNodes.hpp"
#include "engine/platform/imageio/BitmapOps.hpp"

namespace kv {
namespace {

class DeferredDecodeNode final : public img::Node {
 public:
  DeferredDecodeNode(std::string path, FileStamp stamp, std::optional<int> turn, int width, int height)
      : path_(std::move(path)), stamp_(stamp), turn_(turn), width_(width), height_(height) {}

  img::Rect extent() const override { return {0, 0, double(width_), double(height_)}; }

  void produce(const img::RenderState& state, const img::IRect& r, float* dst, size_t stride) const override {
    const img::BitmapNode* pixels = decoded();
    if (pixels) pixels->produce(state, r, dst, stride);
    else img::zeroRegion(r, dst, stride);
  }

  // Uses the same flag as decoded(). A bitmap refused for its size still spends the flag: pixels_
  // stays empty and the file is not read afterwards.
  bool provide(img::Bitmap stored) const {
    // Stays false when the flag was already spent, because the lambda then does not run.
    bool taken = false;
    std::call_once(once_, [&] {
      try {
        std::optional<img::Bitmap> b = std::move(stored);
        b = upright(std::move(*b));
        if (b && !b->isEmpty() && b->width == width_ && b->height == height_) {
          pixels_ = std::make_shared<const img::BitmapNode>(std::move(*b));
          taken = true;
        }
      } catch (...) {
        pixels_.reset();
      }
    });
    return taken;
  }

  // Once, under the flag: every tile waits for the one decode.
  const img::BitmapNode* decoded() const {
    std::call_once(once_, [this] {
      try {
        const auto data = imageio::FileData::read(path_);
        // The new bytes must carry the stamp seen at load, or other pixels could appear under the
        // old size and turn.
        if (!data || data->stamp() != stamp_) return;
        const auto source = imageio::ImageSource::fromData(data);
        if (!source) return;
        auto b = source->decode(0);
        if (b) b = upright(std::move(*b));
        // extent() has already promised this size to the graph, so a decode of any other size
        // counts as failed.
        if (b && !b->isEmpty() && b->width == width_ && b->height == height_)
          pixels_ = std::make_shared<const img::BitmapNode>(std::move(*b));
      } catch (...) {  // an allocation failure leaves the image empty; nothing may leave a render
        pixels_.reset();
      }
    });
    return pixels_.get();
  }

 private:
  // Turned in its own pixels where it can be (no second full-size bitmap), else into a copy.
  std::optional<img::Bitmap> upright(img::Bitmap b) const {
    if (!turn_ || imageio::orientBitmapInPlace(b, *turn_)) return b;
    return imageio::orientBitmap(b, *turn_);
  }

  std::string path_;
  FileStamp stamp_;
  std::optional<int> turn_;
  int width_, height_;
  // Mutable because rendering is const. pixels_ is written only inside call_once and read after
  // it, so the pointer decoded() returns stays valid as long as the node.
  mutable std::once_flag once_;
  mutable std::shared_ptr<const img::BitmapNode> pixels_;
};

}  // namespace

std::optional<img::Image> deferredStandardImage(const std::string& path, const imageio::ImageSource& source,
                                                std::optional<int> turn) {
  // Without a stamp the later read would have nothing to compare the file with.
  if (!source.data() || !source.data()->stamp()) return std::nullopt;
  const auto p = source.properties(0);
  // Multiplied in 64 bits: 50000 x 50000 is 2.5 billion, more than a 32-bit int holds.
  if (!p || p->pixelWidth <= 0 || p->pixelHeight <= 0 ||
      int64_t(p->pixelWidth) * p->pixelHeight > img::kMaxPixels)
    return std::nullopt;
  // The node's size is that of the upright picture: 6000 x 4000 stored with turn 6 becomes 4000 x
  // 6000.
  const bool swap = turn && imageio::orientationSwapsAxes(*turn);
  const int w = swap ? p->pixelHeight : p->pixelWidth, h = swap ? p->pixelWidth : p->pixelHeight;
  return img::Image(std::make_shared<const DeferredDecodeNode>(path, *source.data()->stamp(), turn, w, h));
}

bool isDeferredImage(const img::Image& image) {
  return dynamic_cast<const DeferredDecodeNode*>(image.node().get()) != nullptr;
}

bool provideDeferredDecode(const img::Image& image, img::Bitmap stored) {
  const auto* node = dynamic_cast<const DeferredDecodeNode*>(image.node().get());
  return node && node->provide(std::move(stored));
}

bool deferredDecodeFailed(const img::Image& image) {
  const auto* node = dynamic_cast<const DeferredDecodeNode*>(image.node().get());
  return node && !node->decoded();
}

}  // namespace kv
