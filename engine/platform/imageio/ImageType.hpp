// The image file types the engine reads and writes, found from a file-name extension (what a
// destination will be written as) or from the first bytes of a file (what a source really is).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kv::imageio {

enum class ImageType { none, jpeg, png, tiff };

// Compared in lower case: "jpg"/"jpeg" → jpeg, "png" → png, "tif"/"tiff" → tiff, anything else none.
ImageType typeForExtension(std::string_view extension);
// The extension after the last dot of the file name (none when the name has no dot).
ImageType typeForPath(std::string_view path);
std::string lowercaseExtension(std::string_view path);
// "public.jpeg", "public.png", "public.tiff"; "" for none.
const char* typeIdentifier(ImageType type);
// From the magic bytes; TIFF-structured RAW files (and BigTIFF) count as tiff.
ImageType sniffType(const uint8_t* data, size_t size);

}  // namespace kv::imageio
