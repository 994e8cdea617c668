#include <malloc.h>
#include <omp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

#include "engine/platform/raw/RawProcessor.hpp"

namespace kv::raw {
namespace {

// Rows and columns read around a chunk: AHD's result at a pixel depends on the photosites within
// five of it, and LibRaw's own edge handling covers the five next to the chunk's sides. Eight keeps
// the colour filter's phase (its pattern repeats within eight rows and two columns).
constexpr int kMargin = 8;

int roundUp8(int v) { return (v + 7) / 8 * 8; }

// What LibRaw's AHD allocates per thread: 26 bytes a pixel of its 512 × 512 tile, and the
// allowance LibRaw adds to every allocation.
constexpr size_t kAhdBufferBytes = 26 * 512 * 512, kLibRawExtraBytes = 1024;

// The buffers a thread freed lie at the top of its malloc arena, which keeps them resident for
// the rest of the process (about 100 MB at 24 MP over 15 threads). Taken once more, at the sizes
// they were asked for (so from where they were: malloc's threshold for mapping a request apart
// only grows), their pages are given back to the system before they are freed again.
void releaseFreed(std::initializer_list<size_t> sizes) {
  const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  std::vector<void*> taken;
  for (size_t bytes : sizes) {
    void* p = std::malloc(bytes);
    if (!p) continue;
    taken.push_back(p);
    const uintptr_t begin = (uintptr_t(p) + page - 1) / page * page, end = (uintptr_t(p) + bytes) / page * page;
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
  }
  for (void* p : taken) std::free(p);
}

struct ChunkGrid {
  int width = 0, height = 0, columns = 0, rows = 0;
  int count() const { return columns * rows; }
};

// About three chunks a thread, each about two AHD tiles wide, so that a busy core holds no one up.
ChunkGrid chunkGrid(int W, int H, int threads, int forcedWidth, int forcedHeight) {
  ChunkGrid g;
  g.width = forcedWidth > 0 ? roundUp8(forcedWidth) : roundUp8(std::max(64, W / std::max(1, (W + 600) / 1200)));
  g.columns = (W + g.width - 1) / g.width;
  const int rowsWanted = std::max(1, (3 * threads + g.columns - 1) / g.columns);
  g.height = forcedHeight > 0 ? roundUp8(forcedHeight) : roundUp8(std::max(64, (H + rowsWanted - 1) / rowsWanted));
  g.rows = (H + g.height - 1) / g.height;
  return g;
}

// LibRaw handles no image below 22 photosites a side; nor is a chunk's window made smaller.
constexpr int kMinWindow = 24;

struct Span {
  int begin, end;
};

// The rows (or columns) a chunk's demosaic reads: the margin both sides, widened to kMinWindow,
// starting on a multiple of 8.
Span window(int begin, int end, int size) {
  Span s{std::max(0, begin - kMargin), std::min(size, end + kMargin)};
  if (s.end - s.begin < kMinWindow) {
    s.end = std::min(size, s.begin + kMinWindow);
    s.begin = std::max(0, s.end - kMinWindow) / 8 * 8;
  }
  return s;
}

}  // namespace

int RawProcessor::dcraw_process() {
  // Where LibRaw's own choice is AHD: its default quality on a three-colour Bayer sensor that is no
  // rotated SuperCCD, at full size.
  const auto& p = imgdata.params;
  const bool ahd = threadedLoops && p.user_qual < 0 && !p.half_size && !p.four_color_rgb &&
                   imgdata.idata.filters > 1000 && imgdata.idata.colors == 3 && !imgdata.idata.is_foveon &&
                   libraw_internal_data.internal_output_params.fuji_width == 0;
  callbacks.interpolate_bayer_cb = ahd ? &RawProcessor::interpolateBayer : nullptr;
  return LibRaw::dcraw_process();
}

void RawProcessor::interpolateBayer(void* self) {
  auto* p = static_cast<RawProcessor*>(self);
  if (p->freeRawBeforeDemosaic) p->freeRawData();  // copied into the image, and read no more
  if (p->imgdata.idata.colors > 3) p->vng_interpolate();  // LibRaw's choice for four colours
  else p->chunkedAhd();
}

void RawProcessor::chunkedAhd() {
  const int W = imgdata.sizes.width, H = imgdata.sizes.height;
  const int threads = omp_get_max_threads();
  const ChunkGrid g = chunkGrid(W, H, threads, demosaicChunkWidth, demosaicChunkHeight);
  bool threeColours = true;  // as LibRaw leaves the pattern before demosaicing: the second green as green
  for (int y = 0; y < 8; ++y) threeColours = threeColours && FC(y, 0) < 3 && FC(y, 1) < 3;
  if (!threeColours || g.count() < 2 || threads < 2 || omp_in_parallel() || W < kMinWindow || H < kMinWindow) {
    ahd_interpolate();
    return;
  }
  ushort(*const image)[4] = imgdata.image;
  const size_t chunkPixels = size_t(std::max(g.width + 2 * kMargin, kMinWindow + 8)) *
                             size_t(std::max(g.height + 2 * kMargin, kMinWindow + 8));
  bool failed = false;
#pragma omp parallel
  {
    // Each thread demosaics its chunks with a processor of its own that sees only the chunk and
    // its margin, copied out; LibRaw's loop inside runs on this thread alone.
    omp_set_num_threads(1);
    {
    std::unique_ptr<RawProcessor> part;
    std::unique_ptr<ushort[][4]> buffer;
    try {
      part = std::make_unique<RawProcessor>();
      buffer.reset(new ushort[chunkPixels][4]);
      part->imgdata.idata.filters = imgdata.idata.filters;
      part->imgdata.idata.colors = imgdata.idata.colors;
      std::memcpy(part->imgdata.color.rgb_cam, imgdata.color.rgb_cam, sizeof imgdata.color.rgb_cam);
    } catch (...) {
#pragma omp atomic write
      failed = true;
    }
#pragma omp for schedule(dynamic, 1)
    for (int i = 0; i < g.count(); ++i) {
      if (!part || !buffer) continue;
      const int x0 = (i % g.columns) * g.width, y0 = (i / g.columns) * g.height;
      const int x1 = std::min(W, x0 + g.width), y1 = std::min(H, y0 + g.height);
      const Span xs = window(x0, x1, W), ys = window(y0, y1, H);
      const int bx0 = xs.begin, bx1 = xs.end, by0 = ys.begin, by1 = ys.end;
      const int bw = bx1 - bx0, bh = by1 - by0;
      // In: the photosites' own channels only. Out: the other three colour channels of the chunk's
      // own pixels only. So no thread reads what another writes, and AHD, which reads nothing but
      // the photosites' own values, computes each pixel as it does on the whole image.
      for (int y = by0; y < by1; ++y) {
        const ushort(*src)[4] = image + size_t(y) * W;
        ushort(*dst)[4] = buffer.get() + size_t(y - by0) * bw;
        std::memset(dst, 0, size_t(bw) * sizeof *dst);
        const int f[2] = {FC(y, 0), FC(y, 1)};  // the row's colours at even and odd columns
        for (int x = bx0; x < bx1; ++x) dst[x - bx0][f[x & 1]] = src[x][f[x & 1]];
      }
      part->imgdata.sizes.width = part->imgdata.sizes.iwidth = ushort(bw);
      part->imgdata.sizes.height = part->imgdata.sizes.iheight = ushort(bh);
      part->imgdata.image = buffer.get();
      try {
        part->ahd_interpolate();
      } catch (...) {
#pragma omp atomic write
        failed = true;
        continue;
      }
      for (int y = y0; y < y1; ++y) {
        ushort(*dst)[4] = image + size_t(y) * W;
        const ushort(*src)[4] = buffer.get() + size_t(y - by0) * bw;
        const int f[2] = {FC(y, 0), FC(y, 1)};
        for (int x = x0; x < x1; ++x) {
          const int a = (f[x & 1] + 1) % 3, b = (f[x & 1] + 2) % 3;  // the two colours interpolated
          dst[x][a] = src[x - bx0][a];
          dst[x][b] = src[x - bx0][b];
        }
      }
    }
    if (part) part->imgdata.image = nullptr;  // the buffer is ours, not the part's to free
    }
    releaseFreed({chunkPixels * sizeof *image, kAhdBufferBytes + kLibRawExtraBytes});
  }
#ifdef __GLIBC__
  malloc_trim(0);  // and what lies below the tops
#endif
  if (failed) throw LIBRAW_EXCEPTION_ALLOC;
}

}  // namespace kv::raw
