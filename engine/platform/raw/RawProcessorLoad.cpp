#include <fcntl.h>
#include <omp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "engine/platform/raw/RawProcessor.hpp"

namespace kv::raw {
namespace {

// Samples stored in the host's own byte order, which a read leaves as they are.
bool littleEndianSamples(short order) {
  return order == 0x4949 && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
}

}  // namespace

// LibRaw's plain DNG loader reads the rows one after the other from the data offset, 16 bits a
// sample when the file stores 16, and maps each through its curve. Where the strips lie end to
// end, in the host's byte order, one read gives the same.
bool RawProcessor::plainDng16() {
  const auto& u = libraw_internal_data.unpacker_data;
  const auto& s = imgdata.sizes;
  libraw_decoder_info_t decoder{};
  if (get_decoder_info(&decoder) != LIBRAW_SUCCESS || !decoder.decoder_name ||
      std::strcmp(decoder.decoder_name, "packed_dng_load_raw()") != 0)
    return false;
  if (!imgdata.idata.dng_version || !imgdata.idata.filters || u.tiff_bps != 16 || u.tiff_samples != 1 ||
      u.tile_width != INT_MAX || u.tile_length != INT_MAX || !littleEndianSamples(u.order))
    return false;
  const INT64 bytes = INT64(s.raw_width) * s.raw_height * 2;
  auto* input = libraw_internal_data.internal_data.input;
  if (!input || bytes <= 0 || u.data_offset < 0 || input->size() < u.data_offset + bytes) return false;
  for (unsigned i = 0; i < libraw_internal_data.identify_data.tiff_nifds && i < LIBRAW_IFD_MAXCOUNT; ++i) {
    const tiff_ifd_t& f = tiff_ifd[i];
    if (f.offset != u.data_offset) continue;
    if (f.strip_offsets_count > 1) {
      if (!f.strip_offsets || !f.strip_byte_counts || f.strip_byte_counts_count < f.strip_offsets_count ||
          f.strip_offsets[0] != u.data_offset)
        return false;
      for (int k = 0; k + 1 < f.strip_offsets_count; ++k)
        if (INT64(f.strip_offsets[k]) + f.strip_byte_counts[k] != f.strip_offsets[k + 1]) return false;
    }
    return true;
  }
  return false;
}

int RawProcessor::unpack() {
  libRawLoad_ = nullptr;
  if (threadedLoops && plainDng16()) {
    libRawLoad_ = load_raw;
    load_raw = static_cast<void (LibRaw::*)()>(&RawProcessor::loadPlainDng16);
  }
  return LibRaw::unpack();
}

void RawProcessor::loadPlainDng16() {
  const auto& u = libraw_internal_data.unpacker_data;
  const auto& s = imgdata.sizes;
  ushort* const raw = imgdata.rawdata.raw_image;
  auto* input = libraw_internal_data.internal_data.input;
  const size_t width = s.raw_width, rows = s.raw_height;
  bool ok = raw && s.raw_pitch == width * 2;
  // Every thread reads its own rows by its own descriptor (LibRaw's stream is one position), so
  // the 48 MB at 24 MP arrive, and their fresh pages are touched, on all cores.
  const char* name = ok ? input->fname() : nullptr;
  const int fd = name ? ::open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK) : -1;
  struct stat st {};
  ok = ok && fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == input->size();
  const ushort* const curve = imgdata.color.curve;  // LibRaw's linearisation, the identity without one
  if (ok) {
#pragma omp parallel
    {
      const size_t threads = size_t(omp_get_num_threads()), t = size_t(omp_get_thread_num());
      const size_t r0 = rows * t / threads, r1 = rows * (t + 1) / threads;
      uint8_t* dst = reinterpret_cast<uint8_t*>(raw + r0 * width);
      size_t left = (r1 - r0) * width * 2;
      off_t at = off_t(u.data_offset + INT64(r0 * width * 2));
      while (left > 0) {
        const ssize_t n = ::pread(fd, dst, left, at);
        if (n <= 0) {
#pragma omp atomic write
          ok = false;
          break;
        }
        dst += n, at += n, left -= size_t(n);
      }
      for (size_t i = r0 * width; i < r1 * width; ++i) raw[i] = curve[raw[i]];
    }
  }
  if (fd >= 0) ::close(fd);
  if (!ok) {
    input->seek(u.data_offset, SEEK_SET);
    (this->*libRawLoad_)();
  }
}

}  // namespace kv::raw
