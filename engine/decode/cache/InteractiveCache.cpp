#include "engine/decode/cache/InteractiveCache.hpp"

#include <sys/stat.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "engine/decode/cache/InteractiveCacheFile.hpp"
#include "engine/decode/cache/InteractiveCacheRewrite.hpp"
#include "engine/decode/cache/Lz4Stream.hpp"
#include "engine/decode/sources/LoadedNegative.hpp"
#include "engine/platform/image/SourceNodes.hpp"
#include "engine/platform/imageio/ImageReader.hpp"
#include "engine/protocol/EngineVersion.hpp"
#include "engine/protocol/PixelHelpers.hpp"

namespace kv {

// The file stores little-endian halves and the bitmap is used as it lies in memory.
static_assert(std::endian::native == std::endian::little);

namespace {

constexpr size_t kBytesPerPixel = 8;
// A source touched by 1 ms or more is read again. Seconds since 1970 as doubles carry about
// 0.24 µs of rounding each today, so the bound sits 1 µs inside 1 ms: a touch of exactly 1 ms must
// not come out as 0.99999976 ms.
constexpr double kMTimeTolerance = 0.001 - 1e-6;

uint32_t readU32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The bitmap the header describes, checked before anything is allocated for it: positive sides
// below the writer's limit, tightly packed rows of four halves, rawBytes the whole bitmap.
bool bitmapShapeIsSound(const InteractiveCacheMeta& m) {
  if (m.width < 1 || m.width >= InteractiveCache::kMaxSide) return false;
  if (m.height < 1 || m.height >= InteractiveCache::kMaxSide) return false;
  if (m.bitsPerComponent != 16 || m.bitsPerPixel != 64) return false;
  if (m.bitmapInfo != InteractiveCache::kBitmapInfo) return false;
  if (m.bytesPerRow != m.width * int64_t(kBytesPerPixel)) return false;
  return m.rawBytes == m.bytesPerRow * m.height;
}

// The header values that reach the load reply and the renders: a full size a decode could have
// had, and a whole-pixel origin of the kind the writer stores (the rectangle enclosing the
// interactive image). Anything else is a damaged or tampered entry: a miss, rewritten by the load.
bool placementIsSound(const InteractiveCacheMeta& m) {
  constexpr double kMaxOrigin = 1.0e6;
  if (m.fullWidth < 1 || m.fullHeight < 1 || m.fullWidth > 1000000 || m.fullHeight > 1000000 ||
      m.fullWidth * m.fullHeight > img::kMaxPixels)
    return false;
  for (double o : {m.originX, m.originY})
    if (!std::isfinite(o) || std::fabs(o) > kMaxOrigin || o != std::floor(o)) return false;
  return true;
}

// Generous bound on the payload of a bitmap of rawBytes in a sound stream: LZ4's worst case with
// a header and its slack per 4 KiB block (ours are 1 MiB and never larger than stored). Stops a
// huge file at the cache path from being read in full.
uint64_t payloadBound(int64_t rawBytes) {
  const uint64_t n = uint64_t(rawBytes);
  return n + n / 255 + 32 * (n / 4096 + 1) + 16;
}

bool debugOn() { return std::getenv("KV_IC_DEBUG") != nullptr; }

bool skip(bool debug, const std::string& reason) {
  if (debug) std::fprintf(stderr, "[InteractiveCache] 不寫：%s\n", reason.c_str());
  return false;
}

std::string number(double v) {
  // Whole numbers keep one decimal: "(0.0, 0.0, 20000.0, 2.0)".
  char buf[64];
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15)
    std::snprintf(buf, sizeof buf, "%.1f", v);
  else
    std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

std::string rectText(const img::Rect& r) {
  return "(" + number(r.x) + ", " + number(r.y) + ", " + number(r.width) + ", " + number(r.height) + ")";
}

// Nearest whole number, halves away from zero; nothing outside the exact integer range.
std::optional<int64_t> roundedSide(double v) {
  if (!std::isfinite(v) || std::fabs(v) > 9.0e15) return std::nullopt;
  return int64_t(std::llround(v));
}

long long wholeMilliseconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

std::optional<InteractiveCache::Loaded> loadEntry(const std::string& cachePath, const std::string& sourcePath,
                                                  bool lensCorrection, const std::string& upstreamKey,
                                                  double previewMaxDimension) {
  const auto file = icache::CacheFileReader::open(cachePath);
  if (!file || file->size() <= icache::kHeadSize) return std::nullopt;
  uint8_t head[icache::kHeadSize];
  if (!file->readAt(0, head, sizeof head) || std::memcmp(head, icache::kMagic, 4) != 0) return std::nullopt;
  const uint32_t headerLength = readU32(head + 4);

  const std::optional<InteractiveCache::SourceStamp> stamp = InteractiveCache::sourceStamp(sourcePath);
  std::error_code ec;
  const bool sourceMissing = !stamp && !std::filesystem::exists(sourcePath, ec);

  const uint64_t payloadOffset = icache::kHeadSize + uint64_t(headerLength);
  if (payloadOffset >= file->size() || headerLength > icache::kMaxHeaderLength) return std::nullopt;
  std::string headerText(headerLength, '\0');
  if (!file->readAt(icache::kHeadSize, headerText.data(), headerLength)) return std::nullopt;
  InteractiveCacheMeta meta;
  try {
    meta = decodeInteractiveCacheMeta(headerText);
  } catch (const std::exception&) {
    return std::nullopt;
  }

  if (meta.formatVersion != InteractiveCache::kFormatVersion || meta.morvetch != upstreamKey ||
      meta.engine != interactiveCacheEngineVersion || meta.lensCorrection != lensCorrection ||
      meta.previewMaxDimension != previewMaxDimension)
    return std::nullopt;
  if (!sourceMissing) {
    if (!stamp || meta.sourceSize != stamp->size) return std::nullopt;
    if (!(std::fabs(meta.sourceMTime - stamp->modificationTime) < kMTimeTolerance)) return std::nullopt;
  }
  if (!bitmapShapeIsSound(meta) || !placementIsSound(meta)) return std::nullopt;

  const uint64_t payloadSize = file->size() - payloadOffset;
  if (payloadSize > payloadBound(meta.rawBytes)) return std::nullopt;
  std::shared_ptr<std::vector<uint8_t>> payload;
  std::shared_ptr<uint8_t[]> pixels;
  try {
    payload = std::make_shared<std::vector<uint8_t>>(size_t(payloadSize));
    if (!file->readAt(payloadOffset, payload->data(), payload->size())) return std::nullopt;
    // The framing must announce exactly the bitmap before the bitmap is allocated.
    const std::optional<size_t> decoded = lz4::decodedStreamSize(payload->data(), payload->size());
    if (!decoded || *decoded != size_t(meta.rawBytes)) return std::nullopt;
    pixels = std::shared_ptr<uint8_t[]>(new uint8_t[size_t(meta.rawBytes)]);  // every byte is decoded into
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  if (!lz4::decodeStream(payload->data(), payload->size(), pixels.get(), size_t(meta.rawBytes))) return std::nullopt;

  img::Bitmap bitmap;
  bitmap.width = int(meta.width);
  bitmap.height = int(meta.height);
  bitmap.format = img::PixelFormat::RGBAh;
  bitmap.rowBytes = size_t(meta.bytesPerRow);
  bitmap.colorSpace = linearProPhotoColorSpace();
  bitmap.data = std::move(pixels);
  img::Image image = img::Image::fromBitmap(bitmap);
  if (image.isEmpty()) return std::nullopt;
  if (meta.originX != 0 || meta.originY != 0) image = image.translated(meta.originX, meta.originY);

  if (!sourceMissing && !meta.exifOrientation) {
    InteractiveCacheMeta updated = meta;
    updated.exifOrientation = InteractiveCache::exifOrientation(sourcePath).value_or(0);
    icache::startOrientationRewrite(std::move(updated), std::move(payload), cachePath, file->identity());
  }
  return InteractiveCache::Loaded{std::move(image), std::move(meta), sourceMissing};
}

// The interactive image's own pixels when they are exactly what rendering it for the file would
// give: one bitmap of linear ProPhoto half floats in whole rows at the origin, holding no NaN but
// the one a render writes (every other half value comes back from a render bit for bit).
const img::Bitmap* storedPixels(const img::Image& image, const img::Rect& rect) {
  const auto* node = dynamic_cast<const img::BitmapNode*>(image.node().get());
  if (!node) return nullptr;
  const img::Bitmap& b = node->bitmap();
  if (b.isEmpty() || b.format != img::PixelFormat::RGBAh || !b.colorSpace ||
      b.colorSpace->key() != linearProPhotoColorSpace()->key() || b.rowBytes != kBytesPerPixel * size_t(b.width) ||
      rect.x != 0 || rect.y != 0 || rect.width != b.width || rect.height != b.height)
    return nullptr;
  const auto* h = reinterpret_cast<const uint16_t*>(b.data.get());
  const size_t n = size_t(b.width) * size_t(b.height) * 4;
  size_t odd = 0;
#pragma omp simd reduction(+ : odd)
  for (size_t i = 0; i < n; ++i) odd += (h[i] & 0x7c00u) == 0x7c00u && (h[i] & 0x3ffu) != 0 && (h[i] & 0x7fffu) != 0x7e00u;
  return odd == 0 ? &b : nullptr;
}

}  // namespace

std::optional<InteractiveCache::Loaded> InteractiveCache::load(const std::string& cachePath,
                                                               const std::string& sourcePath, bool lensCorrection,
                                                               const std::string& upstreamKey,
                                                               double previewMaxDimension) {
  try {
    return loadEntry(cachePath, sourcePath, lensCorrection, upstreamKey, previewMaxDimension);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool InteractiveCache::write(const Negative& negative, const std::string& cachePath, const std::string& sourcePath,
                             bool lensCorrection, const std::string& upstreamKey,
                             const std::optional<CameraInfo>& camera, double previewMaxDimension) {
  const bool debug = debugOn();
  try {
    const img::Rect rect = negative.interactiveImage.extent().integral();
    if (!(rect.width >= 1 && rect.width < double(kMaxSide) && rect.height >= 1 && rect.height < double(kMaxSide)))
      return skip(debug, "extent " + rectText(rect));
    const std::optional<SourceStamp> stamp = sourceStamp(sourcePath);
    if (!stamp) return skip(debug, "來源檔讀不到屬性");

    const auto t0 = std::chrono::steady_clock::now();
    const int64_t width = int64_t(rect.width), height = int64_t(rect.height);
    const int64_t bytesPerRow = int64_t(kBytesPerPixel) * width;
    // A decode's interactive image is usually a bitmap already as the file stores it: taken as it is.
    const img::Bitmap* stored = storedPixels(negative.interactiveImage, rect);
    std::vector<uint8_t> bitmap;
    if (!stored) {
      bitmap.assign(size_t(bytesPerRow * height), 0);
      if (!context()->render(negative.interactiveImage, rect, img::PixelFormat::RGBAh, linearProPhotoColorSpace(),
                             bitmap.data(), size_t(bytesPerRow)))
        return skip(debug, "render " + rectText(rect));
    }
    const uint8_t* pixels = stored ? stored->data.get() : bitmap.data();
    const size_t pixelBytes = size_t(bytesPerRow * height);
    const auto t1 = std::chrono::steady_clock::now();

    Meta meta;
    meta.formatVersion = kFormatVersion;
    meta.morvetch = upstreamKey;
    meta.engine = interactiveCacheEngineVersion;
    meta.sourceSize = stamp->size;
    meta.sourceMTime = stamp->modificationTime;
    meta.lensCorrection = lensCorrection;
    meta.previewMaxDimension = previewMaxDimension;
    const img::Rect full = negative.image.extent();
    const std::optional<int64_t> fullWidth = roundedSide(full.width), fullHeight = roundedSide(full.height);
    meta.width = width;
    meta.height = height;
    meta.bytesPerRow = bytesPerRow;
    meta.bitsPerComponent = 16;
    meta.bitsPerPixel = 64;
    meta.bitmapInfo = kBitmapInfo;
    meta.rawBytes = int64_t(pixelBytes);
    meta.originX = rect.x;
    meta.originY = rect.y;
    meta.cameraModel = negative.cameraModel;
    meta.decodeMode = negative.decodeMode;
    meta.warning = negative.warning;
    meta.lensCorrectionSupported = negative.lensCorrectionSupported;
    meta.lensCorrectionSource = negative.lensCorrectionSource;
    meta.lensProfileName = negative.lensProfileName;
    if (camera) {
      meta.cameraNeutral = std::vector<double>(camera->neutral.begin(), camera->neutral.end());
      meta.rawCamera = camera->name;
    }
    meta.exifOrientation = exifOrientation(sourcePath);

    std::optional<std::string> header;
    if (fullWidth && fullHeight) {
      meta.fullWidth = *fullWidth;
      meta.fullHeight = *fullHeight;
      header = encodeInteractiveCacheMeta(meta);
    }
    const std::optional<std::vector<uint8_t>> payload =
        header ? lz4::encodeStream(pixels, pixelBytes) : std::nullopt;
    if (!header || !payload) return skip(debug, "壓縮失敗");
    const auto t2 = std::chrono::steady_clock::now();
    if (debug)
      std::fprintf(stderr, "[InteractiveCache] render %lld ms、壓縮 %lld ms（%lld → %lld MB）\n",
                   wholeMilliseconds(t1 - t0), wholeMilliseconds(t2 - t1), (long long)(meta.rawBytes / 1000000),
                   (long long)(payload->size() / 1000000));
    bitmap = {};  // the pixels are in the payload now

    const std::filesystem::path folder = std::filesystem::path(cachePath).parent_path();
    std::error_code ec;
    if (!folder.empty()) {
      std::filesystem::create_directories(folder, ec);
      if (ec) return skip(debug, "寫檔失敗 " + ec.message());
    }
    std::string error;
    std::lock_guard lock(icache::writeMutex());
    if (!writeFile(meta, payload->data(), payload->size(), cachePath, &error)) return skip(debug, "寫檔失敗 " + error);
    return true;
  } catch (const std::exception&) {
    return skip(debug, "壓縮失敗");
  }
}

InteractiveCache::Negative InteractiveCache::fieldsOf(const LoadedNegative& n) {
  return {n.image,
          n.interactiveImage,
          n.cameraModel,
          decodeModeLabel(n.decodeMode),
          n.warning,
          n.lensCorrectionSupported,
          lensCorrectionSourceName(n.lensCorrectionSource),
          n.lensProfileName};
}

bool InteractiveCache::write(const LoadedNegative& negative, const std::string& cachePath,
                             const std::string& sourcePath, bool lensCorrection, const std::string& upstreamKey,
                             const std::optional<CameraInfo>& camera, double previewMaxDimension) {
  return write(fieldsOf(negative), cachePath, sourcePath, lensCorrection, upstreamKey, camera, previewMaxDimension);
}

std::optional<InteractiveCache::SourceStamp> InteractiveCache::sourceStamp(const std::string& path) {
  struct stat st;
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  return SourceStamp{int64_t(st.st_size), double(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) * 1e-9};
}

std::optional<int64_t> InteractiveCache::exifOrientation(const std::string& path) {
  try {
    return imageio::readOrientation(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

const img::ContextPtr& InteractiveCache::context() {
  static const img::ContextPtr ctx = makeCIContext(linearProPhotoColorSpace(), img::PixelFormat::RGBAh);
  return ctx;
}

void InteractiveCache::waitForBackgroundWrites() { icache::waitForRewrites(); }

}  // namespace kv
