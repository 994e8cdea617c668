/*
 * Converts rows of samples between the codecs' layouts and the bitmap's, and holds the helpers
 * around that: format and colour space choice, size limits and the output sink. For decoding,
 * decodedFormat and decodedColorSpace describe the bitmap, allocateBitmap makes it and unpackRow
 * fills it row by row. For encoding, encodeLayout looks at the whole bitmap once, and packRow then
 * converts each row to that one layout. ByteSink takes the encoded bytes into a vector or a file
 * descriptor and keeps the write position apart from the total size, so an encoder can seek back
 * and patch.
 */
#include <lcms2.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cmath>
#include <cstring>

#include "engine/platform/imageio/Codec.hpp"

namespace kv::imageio::detail {
namespace {

using img::PixelFormat;

// The test is written as !(v > 0) so that NaN also gives 0, and large values stop before the cast,
// which would be undefined for them. With max 255, 0.5 gives 127.5 + 0.5 = 128.
template <class T> T clampRound(float v, float max) {
  if (!(v > 0)) return 0;
  if (v >= 1) return T(max);
  return T(v * max + 0.5f);
}

// One sample of the bitmap as a value 0..1 (floats unclamped).
inline float sampleAt(const uint8_t* row, PixelFormat f, size_t i) {
  // The integer scales give exactly 1.0f for 255 and 65535; encodeLayout's test for opaque pixels
  // depends on that.
  switch (f) {
    case PixelFormat::RGBA8: case PixelFormat::R8: return row[i] * (1.0f / 255);
    case PixelFormat::RGBA16: case PixelFormat::R16:
      return reinterpret_cast<const uint16_t*>(row)[i] * (1.0f / 65535);
    case PixelFormat::RGBAh: case PixelFormat::Rh: return halfToFloat(reinterpret_cast<const uint16_t*>(row)[i]);
    default: return reinterpret_cast<const float*>(row)[i];
  }
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
// GCC builds the function once per target and the best one for the running CPU is chosen at load
// time, so a binary for plain x86-64 still gets wide vectors.
#define KV_ROW_CLONES __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#else
#define KV_ROW_CLONES
#endif

// RGBA 16 → RGB 8 as (v · 255 + 32767) / 65535, the division done as (x + 1 + (x >> 16)) >> 16,
// which is exact for every x this gives (checked over all 65536 values).
KV_ROW_CLONES void packRGB16To8(const uint16_t* r, int n, uint8_t* d) {
#pragma omp simd
  for (int x = 0; x < n; ++x)
    for (int c = 0; c < 3; ++c) {
      // The largest value, 65535 · 255 + 32767, fits easily in 32 bits. For the sample 32768, v is
      // 8388607; adding 1 and v >> 16 = 127 gives 8388735, and the shift leaves 128.
      const uint32_t v = uint32_t(r[4 * x + c]) * 255u + 32767u;
      d[3 * x + c] = uint8_t((v + 1u + (v >> 16)) >> 16);
    }
}

}  // namespace

// Rebuilds the bits of a float: the sign moves up 16 places, the mantissa 13, and the exponent's
// bias goes from 15 to 127. Each half has an exact float, so nothing is rounded.
float halfToFloat(uint16_t h) {
  uint32_t sign = uint32_t(h & 0x8000) << 16, exp = (h >> 10) & 0x1F, man = h & 0x3FF, bits;
  if (exp == 0) {
    if (man == 0) {
      bits = sign;
    } else {  // subnormal: normalise
      // Shifts until the leading one reaches the implicit bit's place, lowering the exponent with
      // each further step. The smallest half, 0x0001, takes ten shifts, so e is 9 and the exponent
      // 103, which is 2^-24.
      int e = -1;
      do { ++e; man <<= 1; } while (!(man & 0x400));
      bits = sign | uint32_t(127 - 15 - e) << 23 | (man & 0x3FF) << 13;
    }
  } else if (exp == 31) {
    // Infinity and NaN: the exponent is all ones, and a NaN keeps its payload.
    bits = sign | 0x7F800000u | man << 13;
  } else {
    bits = sign | (exp + 112) << 23 | man << 13;
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// Rounds to the nearest half, ties to the even one, in both the normal and the subnormal range.
uint16_t floatToHalf(float f) {
  uint32_t x;
  std::memcpy(&x, &f, 4);
  uint32_t sign = (x >> 16) & 0x8000, exp = (x >> 23) & 0xFF, man = x & 0x7FFFFF;
  // A NaN must keep a mantissa bit set, or it would turn into infinity.
  if (exp == 0xFF) return uint16_t(sign | 0x7C00 | (man ? 0x200 : 0));
  int e = int(exp) - 127 + 15;
  // Too large for a half: 65536 has e = 31 and becomes infinity.
  if (e >= 31) return uint16_t(sign | 0x7C00);
  if (e <= 0) {
    // Below 2^-25, less than half of the smallest subnormal, so it rounds to a signed zero.
    if (e < -10) return uint16_t(sign);
    // Subnormals have no implicit one, so it is put back before the mantissa is shifted into
    // place. At e = -10 the shift is 24: exactly 2^-25 is a tie and goes to 0, anything above it
    // to 0x0001.
    man |= 0x800000;
    uint32_t shift = uint32_t(14 - e);
    uint32_t h = man >> shift, rest = man & ((1u << shift) - 1), half = 1u << (shift - 1);
    if (rest > half || (rest == half && (h & 1))) ++h;
    return uint16_t(sign | h);
  }
  uint32_t h = uint32_t(e) << 10 | man >> 13, rest = man & 0x1FFF;
  // For example, 65520 lies midway between 65504 and 65536: h is 0x7BFF, odd, and rounds up to
  // 0x7C00, infinity.
  if (rest > 0x1000 || (rest == 0x1000 && (h & 1))) ++h;  // may carry into the exponent: correct
  return uint16_t(sign | h);
}

// One channel alone gives a grey bitmap; grey with alpha goes to RGBA. 32-bit integers become
// floats, and unpackRow does that scaling.
img::PixelFormat decodedFormat(const CodecInfo& info) {
  bool grey = info.channels == 1;
  switch (info.sample) {
    case Sample::u8: return grey ? PixelFormat::R8 : PixelFormat::RGBA8;
    case Sample::u16: return grey ? PixelFormat::R16 : PixelFormat::RGBA16;
    case Sample::f16: return grey ? PixelFormat::Rh : PixelFormat::RGBAh;
    case Sample::f32: case Sample::u32: return grey ? PixelFormat::Rf : PixelFormat::RGBAf;
  }
  return PixelFormat::RGBA8;
}

// The sides are tested before the product, which is then at most 10^12 and cannot overflow 64
// bits.
bool pixelCountAcceptable(int64_t width, int64_t height) {
  return width > 0 && height > 0 && width <= 1000000 && height <= 1000000 &&
         width * height <= img::kMaxPixels;
}

std::optional<img::Bitmap> allocateBitmap(int width, int height, PixelFormat format,
                                          color::ColorSpacePtr space) {
  if (!pixelCountAcceptable(width, height)) return std::nullopt;
  // Zero-filled; large ones as untouched zero pages, so rows a failed decode never reached cost nothing.
  return img::Bitmap::allocate(width, height, format, std::move(space));
}

// 132 bytes are the 128-byte ICC header and the tag count. The big-endian size at the front may be
// smaller than the buffer, so trailing bytes pass, but a truncated profile does not. Bytes 16 to
// 19 name the profile's colour space.
bool iccFits(const std::vector<uint8_t>& icc, int colorChannels) {
  if (icc.size() < 132) return false;
  uint32_t declared = uint32_t(icc[0]) << 24 | uint32_t(icc[1]) << 16 | uint32_t(icc[2]) << 8 | icc[3];
  if (declared > icc.size() || declared < 132) return false;
  const char* cs = reinterpret_cast<const char*>(icc.data() + 16);
  if (colorChannels == 1) return std::memcmp(cs, "GRAY", 4) == 0;
  if (colorChannels == 3) return std::memcmp(cs, "RGB ", 4) == 0;
  return false;
}

std::optional<std::string> iccDescription(const std::vector<uint8_t>& icc) {
  if (icc.size() < 132) return std::nullopt;
  cmsHPROFILE p = cmsOpenProfileFromMem(icc.data(), cmsUInt32Number(icc.size()));
  if (!p) return std::nullopt;
  // Zero-filled, so an untouched buffer reads as an empty string; the text is a copy and outlives
  // the profile closed below.
  char buf[512] = {};
  cmsUInt32Number n = cmsGetProfileInfoASCII(p, cmsInfoDescription, "en", "US", buf, sizeof buf);
  cmsCloseProfile(p);
  if (n == 0 || buf[0] == 0) return std::nullopt;
  return std::string(buf);
}

color::ColorSpacePtr decodedColorSpace(const std::vector<uint8_t>& icc, int channels) {
  bool grey = channels <= 2;
  color::ColorSpacePtr space;
  if (!icc.empty() && iccFits(icc, grey ? 1 : 3)) {
    space = color::ColorSpace::fromICC(icc);
    // The header has passed, but the parsed space must agree too: a mismatch would give grey
    // samples an RGB space or the reverse.
    if (space && (space->model() == color::Model::gray) != grey) space = nullptr;
  }
  // Grey with alpha keeps its grey space over RGBA: grey spaces read (v, v, v) as the grey v.
  if (!space) space = grey ? color::genericGray22() : color::srgb();
  return space;
}

namespace {

// Interleaved RGB to opaque RGBA, the layout of most 8- and 16-bit files.
template <class T>
void rgbToRGBA(const T* s, T* o, int count, T one) {
  for (int x = 0; x < count; ++x) {
    o[4 * x] = s[3 * x];
    o[4 * x + 1] = s[3 * x + 1];
    o[4 * x + 2] = s[3 * x + 2];
    o[4 * x + 3] = one;
  }
}

}  // namespace

// Writes `count` pixels from column `x0` on, reading `src` from its own start. The bitmap's format
// must be the one decodedFormat gives for `sample`, because rows are written as that type without
// a check.
void unpackRow(const void* src, Sample sample, int channels, bool assoc, int count, img::Bitmap& b,
               int y, int x0) {
  const int outCh = img::channelCount(b.format);
  if (channels == 3 && outCh == 4 && sample == Sample::u16) {
    rgbToRGBA(static_cast<const uint16_t*>(src), b.rowAs<uint16_t>(y) + size_t(x0) * 4, count, uint16_t(65535));
    return;
  }
  if (channels == 3 && outCh == 4 && sample == Sample::u8) {
    rgbToRGBA(static_cast<const uint8_t*>(src), b.rowAs<uint8_t>(y) + size_t(x0) * 4, count, uint8_t(255));
    return;
  }
  // Shared by all sample types: `read` fetches a sample by its index in the source row, and `one`
  // is opaque alpha in the output type. With grey and alpha, pixel 3 reads samples 6 and 7.
  auto expand = [&](auto* out, auto one, auto read) {
    using T = std::remove_pointer_t<decltype(out)>;
    out += size_t(x0) * outCh;
    for (int x = 0; x < count; ++x) {
      size_t s = size_t(x) * channels;
      T* o = out + size_t(x) * outCh;
      if (outCh == 1) {
        o[0] = read(s);
        continue;
      }
      if (channels <= 2) {
        o[0] = o[1] = o[2] = read(s);
        o[3] = channels == 2 ? read(s + 1) : one;
      } else {
        o[0] = read(s);
        o[1] = read(s + 1);
        o[2] = read(s + 2);
        o[3] = channels == 4 ? read(s + 3) : one;
      }
    }
  };
  switch (sample) {
    case Sample::u8: {
      const uint8_t* s = static_cast<const uint8_t*>(src);
      expand(b.rowAs<uint8_t>(y), uint8_t(255), [&](size_t i) { return s[i]; });
      break;
    }
    case Sample::u16: {
      const uint16_t* s = static_cast<const uint16_t*>(src);
      expand(b.rowAs<uint16_t>(y), uint16_t(65535), [&](size_t i) { return s[i]; });
      break;
    }
    case Sample::f16: {
      const uint16_t* s = static_cast<const uint16_t*>(src);
      // Halves are copied as bits; 0x3C00 is 1.0.
      expand(b.rowAs<uint16_t>(y), uint16_t(0x3C00), [&](size_t i) { return s[i]; });
      break;
    }
    case Sample::f32: {
      const float* s = static_cast<const float*>(src);
      expand(b.rowAs<float>(y), 1.0f, [&](size_t i) { return s[i]; });
      break;
    }
    case Sample::u32: {
      const uint32_t* s = static_cast<const uint32_t*>(src);
      // Scaled in double, since a float cannot hold every 32-bit integer; 4294967295 gives 1.0.
      expand(b.rowAs<float>(y), 1.0f, [&](size_t i) { return float(double(s[i]) * (1.0 / 4294967295.0)); });
      break;
    }
  }
  // Without alpha in the source the pixels were filled in as opaque, and there is nothing to
  // divide.
  if (!assoc || outCh != 4 || (channels != 2 && channels != 4)) return;
  // Premultiplied samples from the file: divide back out.
  for (int x = x0; x < x0 + count; ++x) {
    if (sample == Sample::u8 || sample == Sample::u16) {
      const float max = sample == Sample::u8 ? 255.f : 65535.f;
      // Colour 64 at alpha 128 gives 127.5, rounded to 128. Colour above its alpha would pass the
      // maximum, 200 at 100 giving 510, so it is capped; alpha 0 gives black instead of a division
      // by zero.
      auto fix = [&](auto* p) {
        float a = float(p[3]);
        for (int c = 0; c < 3; ++c)
          p[c] = a <= 0 ? 0 : decltype(+p[0])(std::min(max, std::round(float(p[c]) * max / a)));
      };
      if (sample == Sample::u8) fix(b.rowAs<uint8_t>(y) + size_t(x) * 4);
      else fix(b.rowAs<uint16_t>(y) + size_t(x) * 4);
    } else if (sample == Sample::f32 || sample == Sample::u32) {
      // 32-bit integers are floats by now and share this branch. There is no cap, so values above
      // 1 survive.
      float* p = b.rowAs<float>(y) + size_t(x) * 4;
      for (int c = 0; c < 3; ++c) p[c] = p[3] > 0 ? p[c] / p[3] : 0;
    } else {
      uint16_t* p = b.rowAs<uint16_t>(y) + size_t(x) * 4;
      float a = halfToFloat(p[3]);
      for (int c = 0; c < 3; ++c) p[c] = floatToHalf(a > 0 ? halfToFloat(p[c]) / a : 0);
    }
  }
}

// An RGBA bitmap in a grey space counts as grey too; packRow then takes its R channel alone.
bool isGreyBitmap(const img::Bitmap& b) {
  return img::channelCount(b.format) == 1 || (b.colorSpace && b.colorSpace->model() == color::Model::gray);
}

EncodeLayout encodeLayout(const img::Bitmap& b, bool allowAlpha, int maxBits) {
  EncodeLayout l;
  // Halves and floats are written as 16 bits unless the target allows only 8.
  l.bits = (b.format == PixelFormat::RGBA8 || b.format == PixelFormat::R8 || maxBits <= 8) ? 8 : 16;
  const bool grey = isGreyBitmap(b);
  l.channels = grey ? 1 : 3;
  if (!allowAlpha || img::channelCount(b.format) == 1) return l;
  // Every row is looked at (24 MP: ~40 ms on one thread), so the rows are shared out.
  int translucentRows = 0;
#pragma omp parallel for schedule(static) reduction(+ : translucentRows) if (int64_t(b.width) * b.height >= 1000000)
  for (int y = 0; y < b.height; ++y) {
    const uint8_t* row = b.row(y);
    for (int x = 0; x < b.width; ++x)
      if (sampleAt(row, b.format, size_t(x) * 4 + 3) < 1.0f) {
        // One such pixel settles the row. Alpha is written only if some pixel needs it, so an
        // opaque RGBA bitmap gives 3 channels, or 1 if grey.
        ++translucentRows;
        break;
      }
  }
  if (translucentRows > 0) l.channels += 1;
  return l;
}

// `dst` must hold width × channels samples of the layout's depth. The layout should come from
// encodeLayout for this bitmap: a one-channel bitmap has no alpha or further colours to read.
void packRow(const img::Bitmap& b, int y, const EncodeLayout& l, void* dst) {
  const uint8_t* row = b.row(y);
  const int inCh = img::channelCount(b.format);
  const int n = b.width, oc = l.channels;
  // Which input channel feeds each output channel: grey from R, grey + alpha from R and A.
  int map[4] = {0, 1, 2, 3};
  if (oc == 2) map[1] = 3;
  if (inCh == 1) map[0] = 0;
  const bool in8 = b.format == PixelFormat::RGBA8 || b.format == PixelFormat::R8;
  const bool in16 = b.format == PixelFormat::RGBA16 || b.format == PixelFormat::R16;
  // The layouts every export meets, RGBA to RGB at the same depth, without the per-sample choices
  // below (they cost a fifth of a JPEG encode at 24 MP).
  if (inCh == 4 && oc == 3 && in16 && l.bits == 8) {
    packRGB16To8(reinterpret_cast<const uint16_t*>(row), n, static_cast<uint8_t*>(dst));
    return;
  }
  if (inCh == 4 && oc == 3 && ((in8 && l.bits == 8) || (in16 && l.bits == 16))) {
    if (in8) {
      uint8_t* d = static_cast<uint8_t*>(dst);
      for (int x = 0; x < n; ++x) d[3 * x] = row[4 * x], d[3 * x + 1] = row[4 * x + 1], d[3 * x + 2] = row[4 * x + 2];
    } else {
      const uint16_t* r = reinterpret_cast<const uint16_t*>(row);
      uint16_t* d = static_cast<uint16_t*>(dst);
      for (int x = 0; x < n; ++x) d[3 * x] = r[4 * x], d[3 * x + 1] = r[4 * x + 1], d[3 * x + 2] = r[4 * x + 2];
    }
    return;
  }
  // The general path: grey, alpha, floats, and changes of depth the paths above do not cover.
  for (int x = 0; x < n; ++x) {
    const size_t si = size_t(x) * inCh, di = size_t(x) * oc;
    for (int c = 0; c < oc; ++c) {
      const size_t s = si + size_t(map[c]);
      if (l.bits == 8) {
        uint8_t* d = static_cast<uint8_t*>(dst);
        if (in8) d[di + c] = row[s];
        else if (in16) d[di + c] = uint8_t((uint32_t(reinterpret_cast<const uint16_t*>(row)[s]) * 255 + 32767) / 65535);
        else d[di + c] = clampRound<uint8_t>(sampleAt(row, b.format, s), 255.f);
      } else {
        uint16_t* d = static_cast<uint16_t*>(dst);
        // In the 8-bit case below, 257 spreads the range exactly: 255 becomes 65535 and 128
        // becomes 32896.
        if (in16) d[di + c] = reinterpret_cast<const uint16_t*>(row)[s];
        else if (in8) d[di + c] = uint16_t(row[s] * 257);
        else d[di + c] = clampRound<uint16_t>(sampleAt(row, b.format, s), 65535.f);  // floats clamped to 0..1
      }
    }
  }
}

// Writes at the current position, over existing bytes or past the end. After one failure each
// further write is refused, so callers may check once at the end.
bool ByteSink::write(const void* data, size_t size) {
  if (failed_) return false;
  if (mem_) {
    if (pos_ + size > mem_->size()) mem_->resize(size_t(pos_ + size));
    std::memcpy(mem_->data() + pos_, data, size);
  } else {
    const char* p = static_cast<const char*>(data);
    size_t left = size;
    uint64_t at = pos_;
    while (left > 0) {
      // pwrite may take only part of the data, so the loop goes on behind it: if 6 of 10 bytes
      // went out, the next call writes 4 at `at` + 6. An interrupted call is repeated.
      ssize_t n = ::pwrite(fd_, p, left, off_t(at));
      if (n < 0) {
        if (errno == EINTR) continue;
        failed_ = true;
        return false;
      }
      p += n;
      at += uint64_t(n);
      left -= size_t(n);
    }
  }
  pos_ += size;
  // After a seek back the position lies inside the data, and patching there must not shrink the
  // size.
  size_ = std::max(size_, pos_);
  return true;
}

// Asks the kernel to start writing the bytes added since the last call, without waiting for them.
// It is a hint for files alone: the result is ignored, and it does not make the data durable.
void ByteSink::startWriteback() {
  if (fd_ < 0 || size_ <= sent_) return;
  ::sync_file_range(fd_, off_t(sent_), off_t(size_ - sent_), SYNC_FILE_RANGE_WRITE);
  sent_ = size_;
}

// The position may lie past the end: a read there gives 0 bytes, and a write leaves a gap of
// zeros.
bool ByteSink::seek(uint64_t pos) {
  pos_ = pos;
  return true;
}

size_t ByteSink::read(void* data, size_t size) {
  // Also keeps the subtraction below from wrapping around when the position is past the end.
  if (pos_ >= size_) return 0;
  size_t n = size_t(std::min<uint64_t>(size, size_ - pos_));
  if (mem_) {
    std::memcpy(data, mem_->data() + pos_, n);
  } else {
    ssize_t r = ::pread(fd_, data, n, off_t(pos_));
    // A failed read looks like the end of the data and does not mark the sink as failed.
    if (r < 0) return 0;
    n = size_t(r);
  }
  pos_ += n;
  return n;
}

}  // namespace kv::imageio::detail
