// The engine's one heal-and-clone worker. Results are kept per "<handle>:<kind>" so that a list that
// only grows at the end reuses the work of its earlier strokes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/platform/image/Context.hpp"
#include "engine/platform/image/Image.hpp"
#include "engine/protocol/RetouchRecords.hpp"

namespace kv {

class Retoucher {
 public:
  Retoucher();

  // Every stroke applied in list order; an absent or empty list gives `image` itself back.
  img::Image apply(const img::Image& image, const std::optional<std::vector<HealStroke>>& strokes, int64_t handle,
                   const std::string& kind);
  // A stroke's cache key: its JSON text with keys sorted; empty when it cannot be written.
  static std::string strokeKey(const HealStroke& stroke);
  // Drops every kept result of the handle.
  void invalidate(int64_t handle);

  const img::ContextPtr& context() const { return context_; }

 private:
  struct Entry {
    img::Image base;                // the image the strokes started from
    std::vector<std::string> keys;  // each stroke's JSON text, keys sorted
    img::Image image;
  };
  img::ContextPtr context_;
  std::map<std::string, Entry> cache_;
};

}  // namespace kv
