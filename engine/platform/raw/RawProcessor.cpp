#include "engine/platform/raw/RawProcessor.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace kv::raw {

void setNeutralParams(libraw_output_params_t& p) {
  p.use_camera_wb = 1;
  p.use_auto_wb = 0;
  p.output_color = 0;          // camera colour out; the matrix to the working space is ours, in float
  p.output_bps = 16;
  p.gamm[0] = p.gamm[1] = 1.0;
  p.no_auto_bright = 1;
  p.bright = 1.0f;
  p.highlight = 1;             // multipliers scaled down so that no channel clips; undone in float
  p.adjust_maximum_thr = 0.f;  // the white level is the file's, never the image's brightest value
  p.user_flip = 0;             // orientation is applied while converting
  p.half_size = 0;
  p.threshold = 0.f;
  p.med_passes = 0;
  p.exp_correc = 0;
}

void RawProcessor::copy_bayer(unsigned short cblack[4], unsigned short* dmaxp) {
  // The image was just allocated, and no page of it touched yet: on huge pages, where the system
  // allows, its 24 MP take a hundredth of the page faults, and every pass over it fewer TLB misses.
  if (threadedLoops && imgdata.image) {
    const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    const uintptr_t start = uintptr_t(imgdata.image);
    const uintptr_t end = start + size_t(imgdata.sizes.iwidth) * imgdata.sizes.iheight * sizeof *imgdata.image;
    const uintptr_t begin = (start + page - 1) / page * page, last = end / page * page;
#ifdef MADV_HUGEPAGE
    if (last > begin) madvise(reinterpret_cast<void*>(begin), last - begin, MADV_HUGEPAGE);
#endif
  }
  LibRaw::copy_bayer(cblack, dmaxp);
}

void RawProcessor::scale_colors_loop(float scale_mul[4]) {
  if (!threadedLoops) {
    LibRaw::scale_colors_loop(scale_mul);
    return;
  }
  const int width = imgdata.sizes.iwidth, height = imgdata.sizes.iheight;
  const unsigned* cblack = imgdata.color.cblack;
  const unsigned patternRows = cblack[4], patternCols = cblack[5];
  const bool pattern = patternRows && patternCols;
  const bool perChannel = cblack[0] || cblack[1] || cblack[2] || cblack[3];
  const float mul[4] = {scale_mul[0], scale_mul[1], scale_mul[2], scale_mul[3]};
  ushort(*const image)[4] = imgdata.image;
  // Integer maths as LibRaw's loop has it: zero samples stay zero where a black level applies,
  // the product truncates, then clips to 16 bits.
#pragma omp parallel for schedule(static)
  for (int y = 0; y < height; ++y) {
    ushort(*row)[4] = image + size_t(y) * width;
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < 4; ++c) {
        int v = row[x][c];
        if (pattern) {
          if (!v) continue;
          v -= int(cblack[6 + (unsigned(y) % patternRows) * patternCols + unsigned(x) % patternCols]);
          v -= int(cblack[c]);
        } else if (perChannel) {
          if (!v) continue;
          v -= int(cblack[c]);
        }
        v = int(float(v) * mul[c]);
        row[x][c] = ushort(std::clamp(v, 0, 65535));
      }
  }
}

void RawProcessor::releaseRawData() {
  recycle_datastream();
  freeRawData();
}

void RawProcessor::freeRawData() {
  auto& r = imgdata.rawdata;
  free(r.raw_alloc);
  r.raw_alloc = nullptr;
  r.raw_image = nullptr;
  r.color3_image = nullptr;
  r.color4_image = nullptr;
  r.float_image = nullptr;
  r.float3_image = nullptr;
  r.float4_image = nullptr;
}

void RawProcessor::convert_to_rgb_loop(float out_cam[3][4]) {
  if (!threadedLoops) LibRaw::convert_to_rgb_loop(out_cam);
}

}  // namespace kv::raw
