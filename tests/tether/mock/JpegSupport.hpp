// Decodes JPEG bytes with libjpeg for the frame checks.
#pragma once

#include <jpeglib.h>

#include <csetjmp>
#include <cstdint>
#include <string>
#include <vector>

namespace kvtest {

// Rows follow each other without padding, so pixels holds width * height * components bytes.
struct Decoded {
  int width = 0, height = 0, components = 0;
  std::vector<uint8_t> pixels;  // top row first
};

namespace detail {
// base must stay the first member, because onError casts the jpeg_error_mgr pointer back to Err.
struct Err {
  jpeg_error_mgr base;
  jmp_buf escape;
};
// libjpeg's default handler ends the process, and error_exit must not return, so this jumps back
// to the setjmp.
inline void onError(j_common_ptr c) { longjmp(reinterpret_cast<Err*>(c->err)->escape, 1); }
}  // namespace detail

// False for bytes that are not a whole JPEG.
inline bool decodeJPEG(const std::string& bytes, Decoded& out) {
  jpeg_decompress_struct d;
  detail::Err err;
  d.err = jpeg_std_error(&err.base);
  err.base.error_exit = detail::onError;
  err.base.emit_message = [](j_common_ptr, int) {};
  if (setjmp(err.escape)) {
    jpeg_destroy_decompress(&d);
    return false;
  }
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  jpeg_read_header(&d, TRUE);
  // Must stand between the header, which sets a default colour space, and the start, which uses
  // this one. RGB gives 3 components.
  d.out_color_space = JCS_RGB;
  jpeg_start_decompress(&d);
  out.width = static_cast<int>(d.output_width);
  out.height = static_cast<int>(d.output_height);
  out.components = d.output_components;
  out.pixels.resize(static_cast<size_t>(out.width) * out.height * out.components);
  while (d.output_scanline < d.output_height) {
    // Row 2 of a 960 pixel wide picture starts at byte 2 * 960 * 3 = 5760. jpeg_read_scanlines
    // moves output_scanline on.
    JSAMPROW row = out.pixels.data() + static_cast<size_t>(d.output_scanline) * out.width * out.components;
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return true;
}

}  // namespace kvtest
