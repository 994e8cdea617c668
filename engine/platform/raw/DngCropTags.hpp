// LibRaw 0.20 reads a DNG's DefaultCropOrigin and DefaultCropSize but keeps neither, so the
// filter collects them itself through LibRaw's TIFF tag callback while the file is opened.
#pragma once

#include <optional>
#include <vector>

namespace kv::raw {

struct DngCropTags {
  struct Ifd {
    int key = 0;  // LibRaw's directory number
    long subfileType = 0;
    bool hasOrigin = false, hasSize = false;
    double origin[2] = {0, 0}, size[2] = {0, 0};
  };
  std::vector<Ifd> ifds;

  // Installed with LibRaw::set_exifparser_handler (context = this); never throws.
  static void callback(void* context, int tag, int type, int count, unsigned int byteOrder, void* stream,
                       long long base);
};

struct PixelCrop {
  int x = 0, y = 0, width = 0, height = 0;
};

// The crop of the main image (NewSubFileType 0) in visible-area pixels, when it lies inside
// `visibleWidth` × `visibleHeight`; fractional values are rounded.
std::optional<PixelCrop> dngDefaultCrop(const DngCropTags& tags, int visibleWidth, int visibleHeight);

}  // namespace kv::raw
