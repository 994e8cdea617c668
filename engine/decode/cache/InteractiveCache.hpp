// The preview cache: a decoded source's interactive image kept in a file the front end names, so
// that reopening the same source with the same settings skips the decode (and works when the source
// is gone). File: "KVIC", header length (u32 little-endian), the JSON header, then the bitmap (rows
// top first, RGBA half floats, little-endian, linear ProPhoto) as an LZ4 stream (Lz4Stream.hpp).
// Entries are keyed by the source's size and modification time, the upstream key, the engine's
// cache version, the lens-correction flag and the preview size limit.
//
// Files appear whole or not at all (temporary name in the same folder, then rename); the engine
// never deletes them. Nothing here throws.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "engine/decode/cache/InteractiveCacheMeta.hpp"
#include "engine/platform/image/Context.hpp"
#include "engine/platform/image/Image.hpp"

namespace kv {

struct LoadedNegative;

struct InteractiveCache {
  using Meta = InteractiveCacheMeta;

  struct Loaded {
    img::Image interactive;  // bitmap-backed, at the stored origin
    Meta meta;               // as read (without an orientation added by the rewrite)
    bool sourceMissing = false;
  };

  struct SourceStamp {
    int64_t size = 0;
    double modificationTime = 0;  // seconds since 1970
    bool operator==(const SourceStamp&) const = default;
  };

  // The camera-native decode's camera name and as-shot neutral.
  struct CameraInfo {
    std::string name;
    std::array<double, 3> neutral{};
  };

  // What a write takes of a decoded negative: the fields of a LoadedNegative it stores.
  struct Negative {
    img::Image image;             // its extent gives fullWidth and fullHeight
    img::Image interactiveImage;  // the image stored
    std::optional<std::string> cameraModel;
    std::string decodeMode;  // the decode mode's label text
    std::optional<std::string> warning;
    bool lensCorrectionSupported = false;
    std::string lensCorrectionSource = "none";  // the case name
    std::optional<std::string> lensProfileName;
  };

  static constexpr int64_t kFormatVersion = 2;
  // Half floats, 16-bit little-endian, alpha last and not premultiplied (3): how the engine's
  // images hold alpha, so the pixels are stored and read back bit for bit, unconverted. Entries
  // that say premultiplied (4353) hold unpremultiplied pixels from earlier builds: misses.
  static constexpr uint32_t kBitmapInfo = 4355;
  static constexpr int64_t kMaxSide = 20000;  // sides must be below this

  // A usable entry for the source, or nothing (any failed check is a miss). When the source
  // exists and the header lacks exifOrientation, the file is rewritten in the background with it.
  static std::optional<Loaded> load(const std::string& cachePath, const std::string& sourcePath,
                                    bool lensCorrection, const std::string& upstreamKey,
                                    double previewMaxDimension);

  // Renders the interactive image and writes the entry; false when skipped (the reason goes to
  // standard error with KV_IC_DEBUG set). Creates the cache file's folder.
  static bool write(const Negative& negative, const std::string& cachePath, const std::string& sourcePath,
                    bool lensCorrection, const std::string& upstreamKey,
                    const std::optional<CameraInfo>& camera, double previewMaxDimension);

  static bool write(const LoadedNegative& negative, const std::string& cachePath, const std::string& sourcePath,
                    bool lensCorrection, const std::string& upstreamKey,
                    const std::optional<CameraInfo>& camera, double previewMaxDimension);
  static Negative fieldsOf(const LoadedNegative& negative);

  // Size and modification time; nothing when either cannot be read.
  static std::optional<SourceStamp> sourceStamp(const std::string& path);
  // EXIF orientation of image 0 as stored; nothing when the file has none.
  static std::optional<int64_t> exifOrientation(const std::string& path);

  // Assembles magic, length, header and payload and writes them atomically; creates no folder.
  static bool writeFile(const Meta& header, const uint8_t* payload, size_t payloadSize, const std::string& path,
                        std::string* error = nullptr);

  // Working space linear ProPhoto, working format RGBA half floats; made once.
  static const img::ContextPtr& context();

  // Waits for every background rewrite started so far (tests, an orderly exit).
  static void waitForBackgroundWrites();
};

}  // namespace kv
