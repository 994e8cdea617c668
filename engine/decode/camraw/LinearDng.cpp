/*
 * Builds a DNG in memory up to the first sample, then writes that head and the mosaic to a new
 * file. nativeDNGEntries turns the record into directory entries with their values already
 * serialised, layoutDNG places them and fills in the strip offset, and writeNativeDNG runs both
 * after estimating the noise. The samples must follow the head directly, because the strip offset
 * is simply the head's length. The colour matrices and the neutral have to agree with each other,
 * so they are derived from the same ProPhoto matrix and the record's neutral.
 */
#include "engine/decode/camraw/LinearDng.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "engine/decode/camraw/NoiseProfile.hpp"
#include "engine/platform/TempFolder.hpp"
#include "engine/protocol/EngineError.hpp"

namespace kv::CameraRaw {

namespace {

enum : uint16_t { kByte = 1, kAscii = 2, kShort = 3, kLong = 4, kRational = 5, kSRational = 10, kDouble = 12 };

void put16(std::vector<uint8_t>& b, uint32_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
void put64(std::vector<uint8_t>& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// Nearest, halves away from zero, kept to the low 32 bits (negatives as two's complement).
uint32_t numerator(double v, uint32_t d) {
  // For example -0.5 with d = 10000000 gives -5000000, stored as 4289967296 and read back as
  // negative by a signed rational. NaN, infinity and values llround could not hold become 0.
  const double n = v * double(d);
  if (!std::isfinite(n) || std::fabs(n) > 9.0e18) return 0;
  return static_cast<uint32_t>(static_cast<uint64_t>(std::llround(n)));
}

DNGEntry shorts(uint16_t tag, std::initializer_list<uint32_t> values) {
  // The count is the number of values, not of bytes; layoutDNG works from the byte size of `value`
  // instead.
  DNGEntry e{tag, kShort, uint32_t(values.size()), {}};
  for (uint32_t v : values) put16(e.value, v);
  return e;
}
DNGEntry longs(uint16_t tag, std::initializer_list<uint32_t> values) {
  DNGEntry e{tag, kLong, uint32_t(values.size()), {}};
  for (uint32_t v : values) put32(e.value, v);
  return e;
}
DNGEntry bytes(uint16_t tag, const uint8_t* values, size_t n) {
  return DNGEntry{tag, kByte, uint32_t(n), std::vector<uint8_t>(values, values + n)};
}
DNGEntry ascii(uint16_t tag, const char* text) {
  DNGEntry e{tag, kAscii, uint32_t(std::strlen(text) + 1), {}};
  e.value.assign(text, text + e.count);  // the NUL included
  return e;
}
// Each value takes 8 bytes, numerator then denominator. With kRational a value must not be
// negative, and value times d must fit in 32 bits: d = 1000 reaches about 4294967.
DNGEntry rationals(uint16_t tag, uint16_t type, const double* values, size_t n, uint32_t d) {
  DNGEntry e{tag, type, uint32_t(n), {}};
  for (size_t i = 0; i < n; ++i) {
    put32(e.value, numerator(values[i], d));
    put32(e.value, d);
  }
  return e;
}

// Inverse by cofactors over the determinant, row-major in and out. The determinant is not tested,
// so the matrix must be invertible.
std::array<double, 9> invert(const std::array<double, 9>& m) {
  const double a = m[0], b = m[1], c = m[2], d = m[3], e = m[4], f = m[5], g = m[6], h = m[7], i = m[8];
  const double A = e * i - f * h, B = -(d * i - f * g), C = d * h - e * g;
  const double det = a * A + b * B + c * C;
  return {A / det,           -(b * i - c * h) / det, (b * f - c * e) / det,
          B / det,           (a * i - c * g) / det,  -(a * f - c * d) / det,
          C / det,           -(a * h - b * g) / det, (a * e - b * d) / det};
}

[[noreturn]] void throwSystem(int err) { throw std::system_error(err, std::generic_category()); }

void writeAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    // One call may write less than asked, so the loop moves on by what was written. Requests are
    // capped at 1 GiB because some systems refuse sizes above the 32-bit signed range.
    const ssize_t w = ::write(fd, p, std::min<size_t>(n, size_t(1) << 30));
    if (w < 0) {
      if (errno == EINTR) continue;
      throwSystem(errno);
    }
    // Without this a write that makes no progress would loop forever.
    if (w == 0) throwSystem(EIO);
    p += w;
    n -= size_t(w);
  }
}

void writeMosaic(int fd, const uint16_t* mosaic, size_t samples) {
  // The file is little-endian, so on a little-endian machine the buffer goes out as it stands;
  // otherwise the bytes are swapped in chunks of 65536 samples, which avoids a second full-size
  // copy.
  if constexpr (std::endian::native == std::endian::little) {
    writeAll(fd, reinterpret_cast<const uint8_t*>(mosaic), samples * 2);
  } else {
    std::vector<uint8_t> chunk;
    for (size_t i = 0; i < samples; i += 65536) {
      chunk.clear();
      for (size_t k = i; k < std::min(samples, i + 65536); ++k) put16(chunk, mosaic[k]);
      writeAll(fd, chunk.data(), chunk.size());
    }
  }
}

// Prints one line to stderr; without a profile a single quoted text takes the place of the six
// numbers.
void printNoiseDebug(const std::optional<std::array<double, 6>>& profile, long long ms) {
  std::string line = "[camraw] NoiseProfile [";
  if (profile) {
    char buf[40];
    for (int i = 0; i < 6; ++i) {
      std::snprintf(buf, sizeof buf, "%s\"%.3e\"", i ? ", " : "", (*profile)[i]);
      line += buf;
    }
  } else {
    line += "\"量不到\"";
  }
  line += "] " + std::to_string(ms) + " ms\n";
  std::fputs(line.c_str(), stderr);
}

}  // namespace

const std::array<double, 9>& proPhotoToXYZ() {
  // The rows sum to the D50 white (0.96422, 1, 0.82521), so RGB (1, 1, 1) maps to it. The colour
  // matrix in nativeDNGEntries depends on this.
  static const std::array<double, 9> m{0.7976749, 0.1351917, 0.0313534, 0.2880402, 0.7118741,
                                       0.0000857, 0.0,       0.0,       0.82521};
  return m;
}

const std::array<double, 9>& xyzToProPhotoMatrix() {
  static const std::array<double, 9> m = invert(proPhotoToXYZ());
  return m;
}

std::vector<DNGEntry> nativeDNGEntries(const RawBridgeInfo& info, const std::optional<CropRect>& crop,
                                       const std::optional<std::array<double, 6>>& noiseProfile) {
  const uint32_t W = uint32_t(std::max(info.width, 0)), H = uint32_t(std::max(info.height, 0));
  // The sizes are held to 0..6 because cfa and black have 36 cells each; larger ones would read
  // past the arrays.
  const uint32_t cfaW = uint32_t(std::clamp(info.cfaWidth, 0, 6)), cfaH = uint32_t(std::clamp(info.cfaHeight, 0, 6));
  const uint32_t blackW = uint32_t(std::clamp(info.blackWidth, 0, 6));
  const uint32_t blackH = uint32_t(std::clamp(info.blackHeight, 0, 6));
  static const uint8_t kDngVersion[] = {1, 4, 0, 0}, kBackward[] = {1, 1, 0, 0}, kPlanes[] = {0, 1, 2};

  std::vector<DNGEntry> e;
  e.push_back(longs(254, {0}));
  e.push_back(longs(256, {W}));
  e.push_back(longs(257, {H}));
  e.push_back(shorts(258, {16}));
  e.push_back(shorts(259, {1}));
  e.push_back(shorts(262, {32803}));
  e.push_back(ascii(271, "Morvetch"));
  e.push_back(ascii(272, "Morvetch"));
  // A placeholder: the offset depends on the size of every other entry, so layoutDNG sets it.
  e.push_back(longs(273, {0}));
  e.push_back(shorts(274, {1}));
  e.push_back(shorts(277, {1}));
  e.push_back(longs(278, {H}));
  // The product is taken in 64 bits and then cut to 32. writeNativeDNG refuses mosaics too large
  // for this before it gets here; 6000 × 4000 gives 48000000.
  e.push_back(longs(279, {uint32_t(uint64_t(W) * H * 2)}));
  e.push_back(shorts(284, {1}));
  e.push_back(shorts(33421, {cfaH, cfaW}));
  e.push_back(bytes(33422, info.cfa, size_t(cfaH) * cfaW));
  e.push_back(bytes(50706, kDngVersion, 4));
  e.push_back(bytes(50707, kBackward, 4));
  e.push_back(ascii(50708, "Morvetch Linear"));
  e.push_back(bytes(50710, kPlanes, 3));
  e.push_back(shorts(50711, {1}));
  e.push_back(shorts(50713, {blackH, blackW}));
  double black[36];
  for (size_t i = 0; i < size_t(blackH) * blackW; ++i) black[i] = info.black[i];
  e.push_back(rationals(50714, kRational, black, size_t(blackH) * blackW, 1000));
  // Converting NaN or an out-of-range float to an integer is undefined, so the level is made
  // finite and clamped first.
  const double white = std::isfinite(info.white) ? std::clamp<double>(std::round(info.white), 0, 4294967295.0) : 0;
  e.push_back(longs(50717, {uint32_t(white)}));
  if (crop) {
    e.push_back(longs(50719, {uint32_t(crop->x), uint32_t(crop->y)}));
    e.push_back(longs(50720, {uint32_t(crop->width), uint32_t(crop->height)}));
  }
  // This matrix goes from XYZ to camera values. Scaling row r by neutral[r] makes D50 white land
  // exactly on the neutral written below: the inverse gives (1, 1, 1), the scaling turns that into
  // neutral. Dividing by the neutral then leaves linear ProPhoto, which the unscaled forward
  // matrix (50964) takes to XYZ. Changing one of the three without the others shifts the colours.
  std::array<double, 9> colorMatrix = xyzToProPhotoMatrix();
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) colorMatrix[r * 3 + c] *= info.neutral[r];
  e.push_back(rationals(50721, kSRational, colorMatrix.data(), 9, 10000000));
  const double neutral[3] = {info.neutral[0], info.neutral[1], info.neutral[2]};
  e.push_back(rationals(50728, kRational, neutral, 3, 1000000));
  const double zero = 0;
  e.push_back(rationals(50730, kSRational, &zero, 1, 10000000));
  e.push_back(shorts(50778, {23}));
  e.push_back(rationals(50964, kSRational, proPhotoToXYZ().data(), 9, 10000000));
  if (noiseProfile) {
    DNGEntry n{51041, kDouble, 6, {}};
    // The doubles are stored by bit pattern, low byte first, so they reach the file without
    // rounding.
    for (double v : *noiseProfile) put64(n.value, std::bit_cast<uint64_t>(v));
    e.push_back(std::move(n));
  }
  // TIFF requires ascending tags. The pushes above already follow that order; the sort keeps it
  // when an entry is added elsewhere.
  std::stable_sort(e.begin(), e.end(), [](const DNGEntry& a, const DNGEntry& b) { return a.tag < b.tag; });
  return e;
}

std::vector<uint8_t> layoutDNG(std::vector<DNGEntry> entries) {
  const size_t n = entries.size();
  // 8 header bytes, 2 for the entry count, 12 per entry and 4 for the next-directory offset. With
  // crop and noise there are 32 entries, so values start at 14 + 384 = 398.
  const size_t valueStart = 14 + 12 * n;
  size_t valueBytes = 0;
  // Values of up to 4 bytes sit inside their entry. Longer ones go to the value area, padded to an
  // even length so that the next offset is even, as TIFF asks.
  for (const DNGEntry& e : entries)
    if (e.value.size() > 4) valueBytes += e.value.size() + (e.value.size() & 1);
  const uint32_t strip = uint32_t(valueStart + valueBytes);
  // Replacing the value keeps it at 4 bytes, so the sizes just added up still hold.
  for (DNGEntry& e : entries)
    if (e.tag == 273) e.value = {uint8_t(strip), uint8_t(strip >> 8), uint8_t(strip >> 16), uint8_t(strip >> 24)};

  std::vector<uint8_t> out;
  out.reserve(valueStart + valueBytes);
  out.push_back('I');
  out.push_back('I');
  put16(out, 42);
  put32(out, 8);
  put16(out, uint32_t(n));
  size_t valueAt = valueStart;
  for (const DNGEntry& e : entries) {
    put16(out, e.tag);
    put16(out, e.type);
    put32(out, e.count);
    if (e.value.size() <= 4) {
      for (size_t i = 0; i < 4; ++i) out.push_back(i < e.value.size() ? e.value[i] : 0);
    } else {
      // valueAt must advance exactly as the last loop writes, padding included, or the later
      // offsets point at the wrong bytes.
      put32(out, uint32_t(valueAt));
      valueAt += e.value.size() + (e.value.size() & 1);
    }
  }
  // A next-directory offset of 0 ends the chain.
  put32(out, 0);
  for (const DNGEntry& e : entries)
    if (e.value.size() > 4) {
      out.insert(out.end(), e.value.begin(), e.value.end());
      if (e.value.size() & 1) out.push_back(0);
    }
  return out;
}

void writeNativeDNG(const RawBridgeInfo& info, const std::optional<CropRect>& crop, const std::string& path) {
  if (!info.mosaic) throw EngineError("沒有原始資料");
  // Negative sizes count as 0. The byte limit below stops 1 MiB short of 4 GiB, which leaves room
  // for the head in front of the strip.
  const size_t samples = size_t(std::max(info.width, 0)) * size_t(std::max(info.height, 0));
  // Classic TIFF offsets and counts are 32-bit; a larger strip cannot be described.
  if (samples * 2 > 0xFFF00000u) throw EngineError("暫存 DNG 寫不了：" + path);

  const auto started = std::chrono::steady_clock::now();
  const std::optional<std::array<double, 6>> noise = estimateNoiseProfile(info);
  if (std::getenv("KV_NOISE_DEBUG")) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    printNoiseDebug(noise, static_cast<long long>(ms.count()));
  }
  // The head is complete before the file is created, so a failure up to here leaves nothing on
  // disk.
  const std::vector<uint8_t> head = layoutDNG(nativeDNGEntries(info, crop, noise));

  int fd = -1;
  try {
    fd = createExclusiveFile(path);
  } catch (const std::filesystem::filesystem_error&) {
    throw EngineError("暫存 DNG 寫不了：" + path);
  }
  try {
    writeAll(fd, head.data(), head.size());
    writeMosaic(fd, info.mosaic, samples);
  } catch (...) {
    ::close(fd);
    throw;
  }
  // Close can report a delayed write error, so its failure counts as a failed write. EINTR is
  // accepted and not retried, since the descriptor may already be released and its number reused.
  if (::close(fd) != 0 && errno != EINTR) throwSystem(errno);
}

}  // namespace kv::CameraRaw
