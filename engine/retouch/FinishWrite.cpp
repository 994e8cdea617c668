#include <algorithm>
#include <array>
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
// the file can be written from the bytes already made.
class SizeSearch {
 public:
  SizeSearch(const img::Bitmap& image, const imageio::WriteProperties& props, int64_t limit)
      : image_(image), props_(props), limit_(limit) {}

  // Encodes the qualities not yet known side by side: one encode runs on one thread, so the
  // bisection asks for the next round's two possible qualities together with this round's.
  void prefetch(const std::vector<double>& qualities) {
    std::vector<double> todo;
    for (double q : qualities)
      if (!done_.count(q) && std::find(todo.begin(), todo.end(), q) == todo.end()) todo.push_back(q);
    std::vector<std::optional<std::vector<uint8_t>>> out(todo.size());
#pragma omp parallel for schedule(dynamic, 1) num_threads(int(std::max<size_t>(todo.size(), 1)))
    for (size_t i = 0; i < todo.size(); ++i) {
      try {
        imageio::WriteProperties p = props_;
        p.quality = todo[i];
        out[i] = imageio::encodeImage(image_, imageio::ImageType::jpeg, p);
      } catch (...) {
        out[i].reset();  // counts as an encoding that cannot be made
      }
    }
    for (size_t i = 0; i < todo.size(); ++i) done_.emplace(todo[i], std::move(out[i]));
  }
  // An encoding that cannot be made is larger than any limit.
  bool fits(double q) {
    const auto& e = encoding(q);
    return e && int64_t(e->size()) <= limit_;
  }
  const std::optional<std::vector<uint8_t>>& encoding(double q) {
    prefetch({q});
    return done_.at(q);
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

// Seven rounds of bisection between 0.05 and q; returns lo. A round's mid and both mids the next
// round may try are encoded together: with q, seven rounds take four encode times, not eight.
double bisectQuality(SizeSearch& search, double q) {
  double lo = 0.05, hi = q;
  constexpr int kRounds = 7;
  for (int round = 0; round < kRounds; ++round) {
    const double mid = (lo + hi) / 2;
    // Round 0's mid came with q; pairs (1, 2), (3, 4), (5, 6) follow. While nothing has fitted, the
    // last batch also encodes 0.05, which the write then needs.
    if (round % 2 == 1) {
      std::vector<double> batch{mid, (mid + hi) / 2, (lo + mid) / 2};
      if (round == kRounds - 2 && lo == 0.05) batch.push_back(0.05);
      search.prefetch(batch);
    }
    (search.fits(mid) ? lo : hi) = mid;
  }
  return lo;
}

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
    search->prefetch({q, (0.05 + q) / 2});
    if (!search->fits(q)) {
      const double lo = bisectQuality(*search, q);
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
