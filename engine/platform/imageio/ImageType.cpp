/*
 * Maps names and leading bytes to image types. Extensions are folded to lower case by ASCII rules
 * alone, independent of the locale, while sniffType looks only at content and checks the length
 * before touching a byte.
 */
#include "engine/platform/imageio/ImageType.hpp"

#include <cstring>

namespace kv::imageio {

std::string lowercaseExtension(std::string_view path) {
  size_t slash = path.rfind('/');
  // Only the part after the last slash counts, so the dot in "shots.png/readme" yields no
  // extension.
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  // A leading dot marks a hidden file: ".png" has no extension.
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string ext(name.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return ext;
}

ImageType typeForExtension(std::string_view extension) {
  std::string e(extension);
  for (char& c : e)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  if (e == "jpg" || e == "jpeg") return ImageType::jpeg;
  if (e == "png") return ImageType::png;
  if (e == "tif" || e == "tiff") return ImageType::tiff;
  return ImageType::none;
}

ImageType typeForPath(std::string_view path) { return typeForExtension(lowercaseExtension(path)); }

const char* typeIdentifier(ImageType type) {
  switch (type) {
    case ImageType::jpeg: return "public.jpeg";
    case ImageType::png: return "public.png";
    case ImageType::tiff: return "public.tiff";
    case ImageType::none: break;
  }
  return "";
}

ImageType sniffType(const uint8_t* d, size_t n) {
  if (!d) return ImageType::none;
  if (n >= 3 && d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF) return ImageType::jpeg;
  static const uint8_t kPng[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  if (n >= 8 && std::memcmp(d, kPng, 8) == 0) return ImageType::png;
  // Both byte orders are accepted, with the version number stored to match: 42 for classic TIFF,
  // 43 for BigTIFF.
  if (n >= 8) {
    bool ii = d[0] == 'I' && d[1] == 'I' && (d[2] == 42 || d[2] == 43) && d[3] == 0;
    bool mm = d[0] == 'M' && d[1] == 'M' && d[2] == 0 && (d[3] == 42 || d[3] == 43);
    if (ii || mm) return ImageType::tiff;
  }
  return ImageType::none;
}

}  // namespace kv::imageio
