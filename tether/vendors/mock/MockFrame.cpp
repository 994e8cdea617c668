/*
 * Paints the mock camera's live-view picture in memory and turns it into JPEG bytes. The renderer
 * paints its background once and keeps a second buffer as the current frame; each draw repairs the
 * columns under the old light bar from the background and blends the bar in at its new place. The
 * encoder below it is independent of the renderer and wraps libjpeg, turning its error exit into
 * an empty result.
 */
#include "tether/vendors/mock/MockFrame.hpp"

#include <csetjmp>
#include <cmath>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>

namespace kvt::mock {

namespace {

constexpr int kBarWidth = 40;

struct Rgb {
  uint8_t r, g, b;
};

// Takes 0 to 1 and rounds to the nearest byte: 0.12 gives 30.6, stored as 31.
uint8_t level(double v) { return static_cast<uint8_t>(std::lround(v * 255.0)); }
Rgb colour(double r, double g, double b) { return {level(r), level(g), level(b)}; }

// (x, y, w, h) with the origin at the bottom left, as the picture is specified.
void fill(std::vector<uint8_t>& px, int x, int y, int w, int h, Rgb c) {
  // Rows are stored top first, so y is flipped: y 140 with height 360 covers rows 140 to 499.
  // Nothing is clipped here; the rectangle must lie inside the frame.
  for (int row = kFrameHeight - (y + h); row < kFrameHeight - y; ++row) {
    uint8_t* p = px.data() + (static_cast<size_t>(row) * kFrameWidth + x) * 3;
    for (int i = 0; i < w; ++i, p += 3) {
      p[0] = c.r;
      p[1] = c.g;
      p[2] = c.b;
    }
  }
}

// The bar (1, 0.9, 0.7) at 25 % over the background's columns [x, x + w).
void blendBar(const std::vector<uint8_t>& from, std::vector<uint8_t>& to, int x, int w) {
  const float a = 0.25f;
  const float bar[3] = {255.0f, 229.5f, 178.5f};
  for (int row = 0; row < kFrameHeight; ++row) {
    const size_t off = (static_cast<size_t>(row) * kFrameWidth + x) * 3;
    for (int i = 0; i < w * 3; ++i)
      to[off + i] = static_cast<uint8_t>(std::lround(bar[i % 3] * a + from[off + i] * (1 - a)));
  }
}

void restoreColumns(const std::vector<uint8_t>& from, std::vector<uint8_t>& to, int x, int w) {
  for (int row = 0; row < kFrameHeight; ++row) {
    const size_t off = (static_cast<size_t>(row) * kFrameWidth + x) * 3;
    std::memcpy(to.data() + off, from.data() + off, static_cast<size_t>(w) * 3);
  }
}

}  // namespace

MockFrameRenderer::MockFrameRenderer() : background_(static_cast<size_t>(kFrameWidth) * kFrameHeight * 3) {
  fill(background_, 0, 0, kFrameWidth, kFrameHeight, colour(0.12, 0.10, 0.09));
  fill(background_, 80, 140, 800, 360, colour(0.78, 0.42, 0.16));
  for (int x : {110, 365, 620}) fill(background_, x, 170, 230, 300, colour(0.30, 0.16, 0.08));
  frame_ = background_;
}

// Frame 137 puts the bar at 959, where one column is left to draw; frame 138 gives 966 % 960 = 6.
// Adding the width before the last remainder keeps x non-negative for a negative seq. The returned
// reference shows the next frame after another draw().
const std::vector<uint8_t>& MockFrameRenderer::draw(int64_t seq) {
  // The bar is clipped at the right edge; it does not wrap within one frame.
  const int x = static_cast<int>(((seq % kFrameWidth) * 7 % kFrameWidth + kFrameWidth) % kFrameWidth);
  // The old bar goes first: successive bars overlap by 33 columns, and restoring afterwards would
  // wipe that part of the new one.
  if (barX_ >= 0) restoreColumns(background_, frame_, barX_, std::min(kBarWidth, kFrameWidth - barX_));
  blendBar(background_, frame_, x, std::min(kBarWidth, kFrameWidth - x));
  barX_ = x;
  return frame_;
}

std::optional<std::string> MockFrameRenderer::frameJPEG(int64_t seq) {
  return encodeJPEG(draw(seq).data(), kFrameWidth, kFrameHeight, 80);
}

std::optional<std::string> mockFrameJPEG(int64_t seq) { return MockFrameRenderer().frameJPEG(seq); }

namespace {

// base must stay the first member, because onError casts libjpeg's pointer to it back to the whole
// struct.
struct ErrorManager {
  jpeg_error_mgr base;
  jmp_buf escape;
};

[[noreturn]] void onError(j_common_ptr cinfo) { longjmp(reinterpret_cast<ErrorManager*>(cinfo->err)->escape, 1); }

// Only trivially destructible locals: libjpeg reports failures by the longjmp above.
bool encodeRaw(const uint8_t* rgb, int width, int height, int quality, unsigned char** buffer,
               unsigned long* size) {
  jpeg_compress_struct cinfo;
  ErrorManager err;
  cinfo.err = jpeg_std_error(&err.base);
  // libjpeg's default error_exit ends the process, and a replacement must not return, hence the
  // jump.
  err.base.error_exit = onError;
  if (setjmp(err.escape)) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, buffer, size);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  // jpeg_write_scanlines advances next_scanline, which is what ends this loop.
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(rgb + static_cast<size_t>(cinfo.next_scanline) * width * 3);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

}  // namespace

std::optional<std::string> encodeJPEG(const uint8_t* rgb, int width, int height, int quality) {
  // Starting from null makes libjpeg allocate the output with malloc, so it is released with free
  // once the bytes are copied.
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  std::optional<std::string> out;
  if (encodeRaw(rgb, width, height, quality, &buffer, &size) && buffer)
    out = std::string(reinterpret_cast<char*>(buffer), size);
  std::free(buffer);
  return out;
}

}  // namespace kvt::mock
