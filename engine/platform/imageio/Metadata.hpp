// EXIF, TIFF, IPTC and XMP facts through exiv2, for the reader and the writers of this folder.
// exiv2 throws on damaged data and may print; both are kept inside these functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/platform/imageio/Properties.hpp"

namespace kv::imageio::detail {

// Sets exiv2 up once (quiet, XMP, ISO base media files such as CR3); every exiv2 call runs after it.
void initExiv2();
// Orientation and the TIFF, EXIF, EXIF auxiliary and IPTC groups of a whole file (any type exiv2
// knows, RAW files included). Leaves `p` unchanged where the file holds nothing readable.
void readMetadata(const uint8_t* data, size_t size, ImageProperties& p);
// The file's stored EXIF thumbnail when it is a JPEG.
std::optional<std::vector<uint8_t>> exifThumbnail(const uint8_t* data, size_t size);
// A TIFF-structured EXIF block (little-endian) holding the TIFF group; empty when there is nothing.
std::vector<uint8_t> encodeExif(const TiffProperties& tiff);
// IPTC-IIM records (UTF-8 declared); empty when there is nothing.
std::vector<uint8_t> encodeIptc(const IptcProperties& iptc);

}  // namespace kv::imageio::detail
