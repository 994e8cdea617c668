// Cutting a baseline JPEG with restart markers into bands of MCU rows that decode on their own
// threads. A restart resets every predictor, so a band whose first MCU opens a restart interval
// decodes like the same rows of the whole file once libjpeg sees it as a picture of its own: the
// headers with the band's height, then the scan data from that interval on, its RST markers
// renumbered from RST0. Only the byte layout is worked out here; the decoding is JpegCodec's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace kv::imageio::detail {

// A file's markers and restart intervals, as far as the bands need them.
struct JpegRestartMap {
  std::vector<uint8_t> header;  // SOI to SOS without APP1…APP13, APP15 and COM; height left to patch
  size_t heightAt = 0;          // offset of the frame's 16-bit height in `header`
  std::vector<size_t> starts;   // offset in the file of each restart interval's first byte
  size_t end = 0;               // offset of the EOI closing the scan
};

// Nothing unless the file is one baseline (or extended sequential, Huffman) scan from SOI to EOI
// whose header ends at `entropyStart` (where libjpeg's own reading stopped) and that holds exactly
// `intervals` restart intervals, their RST markers in order and nothing else between them.
std::optional<JpegRestartMap> mapJpegRestarts(const uint8_t* data, size_t size, size_t entropyStart,
                                              size_t intervals);

// The header of a band of `height` rows.
std::vector<uint8_t> jpegBandHeader(const JpegRestartMap& map, int height);

// One piece of a band's byte stream.
struct JpegSpan {
  const uint8_t* data = nullptr;
  size_t size = 0;
};

// The band's stream from restart interval `first` to the file's EOI: the pieces of the file with
// each RST marker's second byte renumbered from RST0. `header` must outlive the spans.
std::vector<JpegSpan> jpegBandStream(const uint8_t* data, const JpegRestartMap& map,
                                     const std::vector<uint8_t>& header, size_t first);

}  // namespace kv::imageio::detail
