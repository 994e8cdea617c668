#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>

#include "engine/platform/imageio/AtomicFile.hpp"
#include "engine/platform/imageio/ImageType.hpp"
#include "engine/protocol/EngineError.hpp"
#include "engine/retouch/Finisher.hpp"

namespace kv::Finisher {
namespace {

std::string decimal(double v) { return std::to_string(int64_t(std::round(v))); }

// The JPEG encodings of one size search, kept by quality so that no quality is encoded twice and
// the file is written from the bytes already made. Encodes run one after another: each one already
// spreads its strips over every core.
class SizeSearch {
 public:
  SizeSearch(const img::Bitmap& image, const imageio::WriteProperties& props, int64_t limit)
      : image_(image), props_(props), limit_(limit) {}

  // An encoding that cannot be made is larger than any limit.
  bool fits(double q) {
    const auto& e = encoding(q);
    return e && int64_t(e->size()) <= limit_;
  }
  const std::optional<std::vector<uint8_t>>& encoding(double q) {
    auto it = done_.find(q);
    if (it != done_.end()) return it->second;
    imageio::WriteProperties p = props_;
    p.quality = q;
    return done_.emplace(q, imageio::encodeImage(image_, imageio::ImageType::jpeg, p)).first->second;
  }
  // Keeps only the encoding of `q`; the rest are thrown away at once.
  void keepOnly(double q) {
    for (auto it = done_.begin(); it != done_.end();) it = it->first == q ? std::next(it) : done_.erase(it);
  }

 private:
  const img::Bitmap& image_;
  const imageio::WriteProperties& props_;
  int64_t limit_;
  std::map<double, std::optional<std::vector<uint8_t>>> done_;
};

}  // namespace

Result write(const img::Bitmap& image, const std::string& destination, const FinishParams& f, int64_t width,
             int64_t height, double quality) {
  const std::string extension = imageio::lowercaseExtension(destination);
  if (extension.empty()) throw EngineError("unknown type for " + destination);
  const imageio::ImageType type = imageio::typeForExtension(extension);
  imageio::WriteProperties props = metadata(f);
  double q = std::isnan(quality) ? 1.0 : quality;
  q = q <= 0.01 ? 0.01 : q > 1 ? 1.0 : q;

  Result result{width, height, std::nullopt};
  std::optional<SizeSearch> search;
  if (type == imageio::ImageType::jpeg && f.limitKb && *f.limitKb >= 1) {
    // A limit beyond any file size (limitKb × 1024 overflowing) is met by every encoding.
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    const int64_t limit = *f.limitKb > kMax / 1024 ? kMax : *f.limitKb * 1024;
    search.emplace(image, props, limit);
    if (!search->fits(q)) {
      double lo = 0.05, hi = q;
      for (int round = 0; round < 7; ++round) {
        const double mid = (lo + hi) / 2;
        (search->fits(mid) ? lo : hi) = mid;
      }
      const std::string kb = std::to_string(*f.limitKb);
      result.note = search->fits(lo) ? "品質降到 " + decimal(lo * 100) + " 以符合 " + kb + " KB"
                                     : "最低品質仍超過 " + kb + " KB";
      q = lo;
    }
    search->keepOnly(q);
  }
  props.quality = q;

  const std::filesystem::path parent = std::filesystem::path(destination).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) throw EngineError(ec.message());
  }
  if (type == imageio::ImageType::none) throw EngineError("存不進 " + destination);
  if (search && search->encoding(q)) {
    const auto& bytes = *search->encoding(q);
    auto file = imageio::AtomicFile::create(destination);
    if (!file) throw EngineError("存不進 " + destination);
    if (!file->write(bytes.data(), bytes.size()) || !file->commit()) throw EngineError("cannot finalize " + destination);
    return result;
  }
  const imageio::WriteResult w = imageio::writeImage(destination, image, type, props);
  if (w.status == imageio::WriteStatus::cannotCreate || w.status == imageio::WriteStatus::unsupportedType)
    throw EngineError("存不進 " + destination);
  if (!w) throw EngineError("cannot finalize " + destination);
  return result;
}

}  // namespace kv::Finisher
