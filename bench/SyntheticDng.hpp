// A 16-bit RGGB colour-filter-array DNG written with libtiff, for the decoding benchmarks.
#pragma once

#include <tiffio.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bench {

// `value(x, y)` gives the raw sample (black 512, white 16383); the default crop trims 8 pixels a side.
inline bool writeSyntheticDng(const std::string& path, int w, int h, const std::function<uint16_t(int, int)>& value) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (!tif) return false;
  // The tags come before the first scanline because libtiff settles the strip layout from them
  // when writing starts.
  TIFFSetField(tif, TIFFTAG_SUBFILETYPE, 0);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(w));
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(h));
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, 32803);  // colour filter array
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 64);
  TIFFSetField(tif, TIFFTAG_MAKE, "Benchmark");
  TIFFSetField(tif, TIFFTAG_MODEL, "Benchmark 24");
  TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  const uint16_t dims[2] = {2, 2};
  TIFFSetField(tif, TIFFTAG_CFAREPEATPATTERNDIM, dims);
  // Row by row, 0 is red, 1 green and 2 blue, so sample (0, 0) is red, (1, 0) and (0, 1) are green
  // and (1, 1) is blue. `value` must return samples in that arrangement.
  const uint8_t pattern[4] = {0, 1, 1, 2};
  TIFFSetField(tif, TIFFTAG_CFAPATTERN, 4, pattern);
  const uint8_t version[4] = {1, 4, 0, 0};
  TIFFSetField(tif, TIFFTAG_DNGVERSION, version);
  TIFFSetField(tif, TIFFTAG_UNIQUECAMERAMODEL, "Benchmark 24");
  const float black[1] = {512};
  TIFFSetField(tif, TIFFTAG_BLACKLEVEL, 1, black);
  const uint32_t white[1] = {16383};
  TIFFSetField(tif, TIFFTAG_WHITELEVEL, 1, white);
  const float matrix[9] = {0.6461f, -0.1164f, -0.0857f, -0.3825f, 1.1597f, 0.2534f, -0.0416f, 0.154f, 0.6039f};
  TIFFSetField(tif, TIFFTAG_COLORMATRIX1, 9, matrix);
  TIFFSetField(tif, TIFFTAG_CALIBRATIONILLUMINANT1, 21);
  // The camera's response to a neutral grey, so balancing multiplies by the inverse: about 2.22
  // for red, 1 for green and 1.47 for blue.
  const float neutral[3] = {0.45f, 1.0f, 0.68f};
  TIFFSetField(tif, TIFFTAG_ASSHOTNEUTRAL, 3, neutral);
  // A 6000 x 4000 frame gets a crop of 5984 x 3984. The even origin keeps the crop starting on a
  // red sample. Both dimensions must exceed 16 for the crop to have any area.
  const float cropOrigin[2] = {8, 8}, cropSize[2] = {float(w - 16), float(h - 16)};
  TIFFSetField(tif, TIFFTAG_DEFAULTCROPORIGIN, cropOrigin);
  TIFFSetField(tif, TIFFTAG_DEFAULTCROPSIZE, cropSize);
  std::vector<uint16_t> row(static_cast<size_t>(w));
  bool ok = true;
  // Calls `value` left to right, then top to bottom, which callers with a stateful generator rely
  // on for a repeatable picture. The first failed row ends the loop.
  for (int y = 0; y < h && ok; ++y) {
    for (int x = 0; x < w; ++x) row[size_t(x)] = value(x, y);
    ok = TIFFWriteScanline(tif, row.data(), uint32_t(y), 0) == 1;
  }
  // Reached after a failed row as well, so the handle is released on both outcomes.
  TIFFClose(tif);
  return ok;
}

}  // namespace bench
