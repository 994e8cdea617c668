#include "engine/decode/camraw/LibRawBridge.hpp"

#include <libraw/libraw.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "engine/decode/camraw/LibRawBridgeFill.hpp"
#include "engine/platform/RegularFile.hpp"
#include "engine/platform/raw/RawProcessor.hpp"

namespace kv {

namespace {

void message(char* error, size_t errorSize, const char* text) {
  if (error && errorSize > 0) std::snprintf(error, errorSize, "%s", text);
}

int fail(char* error, size_t errorSize, int code, const char* text) {
  message(error, errorSize, text);
  return code;
}

// LibRaw's codes are negative; a positive one is the errno of opening the file.
const char* libRawText(int rc) { return rc > 0 ? std::strerror(rc) : libraw_strerror(rc); }

void copyName(char (&dst)[64], const char (&src)[64]) {
  const size_t n = strnlen(src, sizeof dst - 1);
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

// Fills the record from an opened processor; returns the code and leaves the message in `text`.
int fill(LibRaw& raw, RawBridgeInfo& info, const char*& text) {
  const libraw_data_t& d = raw.imgdata;
  copyName(info.make, d.idata.normalized_make);
  copyName(info.model, d.idata.normalized_model);
  info.width = d.sizes.width;
  info.height = d.sizes.height;
  const libraw_raw_inset_crop_t& crop = d.sizes.raw_inset_crop;
  rawbridge::fillCrop(crop.cleft, crop.ctop, crop.cwidth, crop.cheight, d.sizes.left_margin, d.sizes.top_margin,
                      info);

  const rawbridge::ColorAt colorAt = [&raw](int row, int column) { return raw.COLOR(row, column); };
  text = rawbridge::fillPattern(d.idata.filters, d.idata.colors, raw.is_fuji_rotated() != 0, colorAt, info);
  if (text) return rawBridgeUnsupported;
  rawbridge::fillBlack(d.color.black, d.color.cblack, colorAt, info);
  info.white = static_cast<float>(d.color.maximum);
  rawbridge::fillNeutral(d.color.cam_mul, d.color.pre_mul, info);
  return rawBridgeOK;
}

int run(const char* path, RawBridgeInfo* info, char* error, size_t errorSize, bool mosaic) {
  if (!info) return fail(error, errorSize, rawBridgeLibRawFailed, libraw_strerror(LIBRAW_UNSPECIFIED_ERROR));
  *info = RawBridgeInfo{};
  if (!path) return fail(error, errorSize, rawBridgeLibRawFailed, libraw_strerror(LIBRAW_IO_ERROR));

  // Only regular files, checked without waiting: a FIFO or a device would block or never end.
  // LibRaw then opens the very file checked, held until it is done.
  errno = 0;
  const HeldRegularFile file(path);
  if (!file.ok())
    return fail(error, errorSize, rawBridgeLibRawFailed,
                errno == EINVAL ? libraw_strerror(LIBRAW_IO_ERROR) : libRawText(errno ? errno : EIO));

  // The RAW filter's processor: its unpack gives LibRaw's sensor data, a plain DNG's read faster.
  std::unique_ptr<raw::RawProcessor> raw(new (std::nothrow) raw::RawProcessor());
  if (!raw) return fail(error, errorSize, rawBridgeOutOfMemory, "out of memory");
  int rc = raw->open_file(file.readablePath().c_str());
  if (rc != LIBRAW_SUCCESS) return fail(error, errorSize, rawBridgeLibRawFailed, libRawText(rc));

  const char* text = nullptr;
  int code = fill(*raw, *info, text);
  if (code != rawBridgeOK) return fail(error, errorSize, code, text);
  if (!mosaic) return rawBridgeOK;

  rc = raw->unpack();
  if (rc != LIBRAW_SUCCESS) return fail(error, errorSize, rawBridgeLibRawFailed, libRawText(rc));
  // Some formats settle their black levels while unpacking (masked borders), so fill again.
  code = fill(*raw, *info, text);
  if (code != rawBridgeOK) return fail(error, errorSize, code, text);

  const libraw_data_t& d = raw->imgdata;
  const uint16_t* src = d.rawdata.raw_image;
  const long width = info->width, height = info->height;
  const long pitch = d.sizes.raw_pitch / 2;
  // The visible area must lie inside the raw buffer LibRaw gave us.
  if (!src || width <= 0 || height <= 0 || pitch < d.sizes.raw_width ||
      d.sizes.left_margin + width > d.sizes.raw_width || d.sizes.top_margin + height > d.sizes.raw_height)
    return fail(error, errorSize, rawBridgeUnsupported, "not a mosaic RAW");

  uint16_t* dst = new (std::nothrow) uint16_t[size_t(width) * size_t(height)];
  if (!dst) return fail(error, errorSize, rawBridgeOutOfMemory, "out of memory");
  const long top = d.sizes.top_margin, left = d.sizes.left_margin;
  // The only copy of the mosaic (48 MB at 24 MP): one pass, rows in parallel.
#pragma omp parallel for schedule(static)
  for (long r = 0; r < height; ++r)
    std::memcpy(dst + r * width, src + (r + top) * pitch + left, size_t(width) * sizeof(uint16_t));
  info->mosaic = dst;
  return rawBridgeOK;
}

}  // namespace

int rawInfo(const char* path, RawBridgeInfo* info, char* error, size_t errorSize) noexcept {
  try {
    return run(path, info, error, errorSize, false);
  } catch (...) {
    return fail(error, errorSize, rawBridgeOutOfMemory, "out of memory");
  }
}

int rawDecodeMosaic(const char* path, RawBridgeInfo* info, char* error, size_t errorSize) noexcept {
  try {
    return run(path, info, error, errorSize, true);
  } catch (...) {
    if (info) rawFreeMosaic(info);
    return fail(error, errorSize, rawBridgeOutOfMemory, "out of memory");
  }
}

void rawFreeMosaic(RawBridgeInfo* info) noexcept {
  if (!info || !info->mosaic) return;
  delete[] info->mosaic;
  info->mosaic = nullptr;
}

}  // namespace kv
