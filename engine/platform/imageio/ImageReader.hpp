// Reading image files: a source opened from a path or from bytes, its type found from the content
// (not the name), the count of its images, the properties of an image, the decoded pixels of an
// image and thumbnails. Pixels come as stored (no orientation applied) in the file's own colour
// space: the embedded ICC profile, else the colour a PNG declares with gAMA and cHRM, else sRGB
// (generic grey 2.2 for grey files). CMYK TIFFs with a profile come through it as 16-bit Adobe
// RGB (1998); without one, libtiff's plain conversion.
//
// Decoded formats: 8-bit files RGBA8 (grey R8), 16-bit RGBA16 (R16), 16-bit float RGBAh (Rh),
// 32-bit float and 32-bit integer RGBAf (Rf). Grey with alpha becomes RGBA with R = G = B in the grey space. Alpha is not premultiplied;
// files without alpha decode opaque.
//
// A damaged file (truncated, fuzzed, absurd sizes, wrong type) yields nothing, never a crash or a
// large allocation. A source is immutable: any thread may use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/platform/image/Bitmap.hpp"
#include "engine/platform/imageio/FileData.hpp"
#include "engine/platform/imageio/ImageType.hpp"
#include "engine/platform/imageio/Properties.hpp"

namespace kv::imageio {

struct ThumbnailOptions {
  std::optional<double> maxPixelSize;  // longer side at most this (rounded up); absent: no limit
  bool createFromImageAlways = false;  // ignore a thumbnail stored in the file
  bool createFromImageIfAbsent = false;  // make one from the image when the file stores none
  bool applyOrientation = false;       // turn it upright by the image's EXIF orientation
};

class ImageSource {
 public:
  // Nothing when the file cannot be read or is neither JPEG, PNG, TIFF nor a file whose metadata
  // exiv2 understands (RAW formats: properties and stored thumbnails only).
  static std::optional<ImageSource> open(const std::string& path);
  // For properties only (a camera RAW's): the file's structure read without its pixel data where
  // it is TIFF-structured, else the whole file. Its decode and thumbnails are not to be used.
  static std::optional<ImageSource> openForProperties(const std::string& path);
  static std::optional<ImageSource> fromData(std::shared_ptr<const FileData> data);
  static std::optional<ImageSource> fromMemory(const uint8_t* data, size_t size);  // copies

  ImageType type() const { return type_; }  // none for metadata-only sources
  // Images in the file: 1 for JPEG and PNG, the directories of a TIFF, 1 for metadata-only sources.
  int count() const;
  // Pixel facts of image `index`; for image 0 also orientation and the metadata groups (read
  // once per source and kept: a decode asks for them several times).
  std::optional<ImageProperties> properties(int index = 0) const;
  std::optional<img::Bitmap> decode(int index = 0) const;
  // When `fullScale` is given and the thumbnail had to be made from a full-size decode, that
  // decode (as stored, before any shrinking or turning) is handed back there too.
  std::optional<img::Bitmap> thumbnail(int index, const ThumbnailOptions& options,
                                       std::optional<img::Bitmap>* fullScale = nullptr) const;
  const std::shared_ptr<const FileData>& data() const { return data_; }

 private:
  struct FirstProperties;
  ImageSource(std::shared_ptr<const FileData> d, ImageType t);
  std::optional<ImageProperties> parseProperties(int index) const;
  std::shared_ptr<const FileData> data_;
  ImageType type_ = ImageType::none;
  std::shared_ptr<FirstProperties> first_;  // image 0's, shared by copies of the source
};

// A JPEG held in memory (an embedded preview), decoded as ImageSource::decode would.
std::optional<img::Bitmap> decodeJPEG(const uint8_t* data, size_t size);

// Properties of image 0 of a file; nothing when it cannot be opened.
std::optional<ImageProperties> readProperties(const std::string& path);
// The EXIF/TIFF orientation of image 0 as stored; nothing when the file has none or cannot be read.
std::optional<int64_t> readOrientation(const std::string& path);

}  // namespace kv::imageio
