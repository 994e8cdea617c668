// The engine's one heal-and-clone worker. Results are kept per "<handle>:<kind>" so that a list that
// only grows at the end reuses the work of its earlier strokes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/platform/image/Context.hpp"
#include "engine/platform/image/Image.hpp"
#include "engine/protocol/RetouchRecords.hpp"
#include "engine/retouch/StrokeGeometry.hpp"

namespace kv {

class Retoucher {
 public:
  Retoucher();

  // Every stroke applied in list order; an absent or empty list gives `image` itself back. Throws
  // EngineError when an inpainting job runs out of memory; the cache then keeps its previous entry.
  img::Image apply(const img::Image& image, const std::optional<std::vector<HealStroke>>& strokes, int64_t handle,
                   const std::string& kind);
  // A stroke's cache key: its JSON text with keys sorted; empty when it cannot be written.
  static std::string strokeKey(const HealStroke& stroke);
  // Drops every kept result of the handle.
  void invalidate(int64_t handle);

  static std::optional<StrokeGeometry> geometry(const HealStroke& stroke, const img::Rect& extent) {
    return strokeGeometry(stroke, extent);
  }
  // The offset (image units, y up) to a place whose surroundings match the stroke's; `avoid` is an offset
  // the answer keeps away from. Never fails.
  std::optional<StrokePoint> findHealSource(const img::Image& image, const StrokeGeometry& geometry,
                                            const std::optional<StrokePoint>& avoid) const;

  // What a stroke reads and writes and what it costs, for cutting lists into batches.
  struct Plan {
    img::Rect read, write;
    double cost = 0;
  };
  static std::optional<Plan> plan(const HealStroke& stroke, const img::Rect& extent);
  // How many strokes from `first` on make up the next batch (at least one).
  static size_t batchEnd(const std::vector<HealStroke>& strokes, size_t first, const img::Rect& extent);

  // One stroke's work: its region rendered, inpainted in place, then composited.
  struct Job {
    std::vector<float> pixels;  // RGBA, w · h · 4, top row first
    std::vector<float> from;    // the source region for modes 2 and 3, else empty
    std::vector<uint8_t> coverage;
    int w = 0, h = 0;
    img::Rect rect;  // in the (possibly scaled) image
    double scale = 1;
    int32_t mode = 0;
    float opacity = 1, brush = 0;
    uint64_t seed = 0;
    int32_t status = -1;
    void run() noexcept;
  };
  std::optional<Job> makeJob(const img::Image& image, const HealStroke& stroke) const;
  img::Image runBatch(const img::Image& image, const std::vector<HealStroke>& strokes) const;
  // Larger jobs first, stroke order among equal sizes.
  static std::vector<Job*> sortJobsByArea(std::vector<Job>& jobs);

  const img::ContextPtr& context() const { return context_; }
  // Whether a result is kept under "<handle>:<kind>".
  bool hasEntry(int64_t handle, const std::string& kind) const;

 private:
  struct Entry {
    img::Image base;                // the image the strokes started from
    std::vector<std::string> keys;  // each stroke's JSON text, keys sorted
    img::Image image;
  };
  img::ContextPtr context_;
  std::map<std::string, Entry> cache_;
};

// The text of every failed heal job.
inline constexpr const char* kHealFailedText = "汙點修復做不出來（記憶體不夠）";

}  // namespace kv
