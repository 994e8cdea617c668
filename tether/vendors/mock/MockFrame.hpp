// Synthetic live-view frames of the mock camera: 960 x 640, a dark background, an orange film strip
// with three dark frames, and a translucent light bar that moves 7 pixels a frame.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kvt::mock {

inline constexpr int kFrameWidth = 960;
inline constexpr int kFrameHeight = 640;

// Keeps the static picture and redraws only the light bar's columns from one frame to the next.
class MockFrameRenderer {
 public:
  MockFrameRenderer();
  // The JPEG (quality 80) of frame `seq`; nothing when encoding fails.
  std::optional<std::string> frameJPEG(int64_t seq);
  // The RGB pixels of frame `seq`, top row first (the bytes frameJPEG encodes).
  const std::vector<uint8_t>& draw(int64_t seq);

 private:
  std::vector<uint8_t> background_;
  std::vector<uint8_t> frame_;
  int barX_ = -1;  // columns of the bar drawn into frame_, -1 for none
};

// One frame from a fresh renderer.
std::optional<std::string> mockFrameJPEG(int64_t seq);

// Encodes 8-bit RGB pixels, top row first, as a baseline JPEG.
std::optional<std::string> encodeJPEG(const uint8_t* rgb, int width, int height, int quality);

}  // namespace kvt::mock
